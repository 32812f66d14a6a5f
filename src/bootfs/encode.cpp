/*
 * Turns values into fixed-size, big-endian block records: each encoder starts from a zeroed
 * record, sets its magic and fills in fields, and encode_position picks the encoder by the
 * position's kind and copies the record into raw block bytes.
 */
#include "bootfs/encode.h"

#include "bootfs/text_field.h"

namespace bootfs {

bootfs_sb encode_superblock(std::string_view device_id) {
    // The braces matter: an endian_int leaves its bytes uninitialised by default, so they are what
    // zeroes the fields not set below.
    bootfs_sb sb{};
    sb.magic = sb_magic;
    sb.version = ubig32_t{format_version};
    write_text_field(sb.device_id, device_id);
    return sb;
}

std::optional<bootfs_conf> encode_conf(std::string_view name, std::string_view boot_args,
                                       std::span<const image_entry> images) {
    bootfs_conf c{};
    c.magic = conf_magic;
    write_text_field(c.name, name);
    write_text_field(c.boot_args, boot_args);
    for (const image_entry& i : images) {
        const std::optional<stored_range> r = to_stored(i.payload);
        if (!r) return std::nullopt;
        // Entry numbers count from 1, so entry 3 fills images[2]; the caller must keep them in
        // range, and entries not given stay zero.
        c.images[i.entry - 1] =
            bootfs_image{ubig32_t{i.type}, ubig32_t{r->data_off}, ubig32_t{r->data_len}};
    }
    return c;
}

std::optional<bootfs_files> encode_files(std::span<const file_entry> files) {
    bootfs_files b{};
    b.magic = files_magic;
    for (const file_entry& f : files) {
        const std::optional<stored_range> r = to_stored(f.payload);
        // One range that does not fit drops the whole block, so no partly filled list is returned.
        if (!r) return std::nullopt;
        bootfs_file& entry = b.files[f.entry - 1];
        write_text_field(entry.name, f.name);
        entry.data_off.write(r->data_off);
        entry.data_len.write(r->data_len);
    }
    return b;
}

std::optional<block_bytes> encode_position(const position& p) {
    switch (p.kind) {
    case position_kind::configuration:
        if (auto c = encode_conf(p.name, p.boot_args, p.images)) return to_block(*c);
        return std::nullopt;
    case position_kind::file_list:
        if (auto f = encode_files(p.files)) return to_block(*f);
        return std::nullopt;
    case position_kind::unrecognised:
        return p.block;
    case position_kind::empty:
        break;
    }
    // An empty position still yields a block; nullopt is kept for ranges that do not fit.
    return block_bytes{};
}

} // namespace bootfs
