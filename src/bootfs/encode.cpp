#include "bootfs/encode.h"

#include "bootfs/text_field.h"

namespace bootfs {

bootfs_sb encode_superblock(std::string_view device_id) {
    bootfs_sb sb{};
    sb.magic = sb_magic;
    sb.version = format_version;
    write_text_field(sb.device_id, device_id);
    return sb;
}

bootfs_conf encode_conf(std::string_view name, std::string_view boot_args,
                        std::span<const image_entry> images) {
    bootfs_conf c{};
    c.magic = conf_magic;
    write_text_field(c.name, name);
    write_text_field(c.boot_args, boot_args);
    for (const image_entry& i : images)
        c.images[i.entry - 1] = bootfs_image{i.type, i.payload.data_off, i.payload.data_len};
    return c;
}

bootfs_files encode_files(std::span<const file_entry> files) {
    bootfs_files b{};
    b.magic = files_magic;
    for (const file_entry& f : files) {
        bootfs_file& entry = b.files[f.entry - 1];
        write_text_field(entry.name, f.name);
        entry.data_off = f.payload.data_off;
        entry.data_len = f.payload.data_len;
    }
    return b;
}

block_bytes encode_position(const position& p) {
    switch (p.kind) {
    case position_kind::configuration:
        return to_block(encode_conf(p.name, p.boot_args, p.images));
    case position_kind::file_list:
        return to_block(encode_files(p.files));
    case position_kind::unrecognised:
        return p.block;
    case position_kind::empty:
        break;
    }
    return {};
}

} // namespace bootfs
