/*
 * Decodes a partition's metadata bytes into its superblock fields, positions and payload entries,
 * and tells how much of a payload to read to recognise it. decode_partition cuts the bytes into
 * blocks, decode_position picks the record layout by each block's magic, and the end of the data
 * space is then taken from the decoded entries. Short input is not refused: bytes that were not
 * read decode as zeros.
 */
#include "bootfs/partition_map.h"

#include "bootfs/text_field.h"

#include <algorithm>
#include <cstring>

namespace bootfs {

namespace {

// The letter is the low byte of the type word, so a type of 0x6b gives 'k'.
image_entry decode_image(int entry, const bootfs_image& e) {
    const std::uint32_t type = e.type.read();
    const auto letter = static_cast<char>(type & 0xff);
    const payload_range payload = from_stored(e.data_off.read(), e.data_len.read());
    return {entry, type, letter, find_type(letter), payload, {}};
}

// An empty payload takes no room, wherever its offset points.
std::uint64_t data_end(const std::array<position, n_positions>& positions) {
    std::uint64_t end = data_space_start;
    auto extend = [&](const payload_range& r) {
        if (!r.empty()) end = std::max(end, r.end());
    };
    for (const position& p : positions) {
        for (const image_entry& i : p.images)
            extend(i.payload);
        for (const file_entry& f : p.files)
            extend(f.payload);
    }
    return end;
}

} // namespace

position decode_position(position_no no, const block_bytes& block) {
    position p;
    p.no = no;
    p.block = block;
    if (has_magic(block, conf_magic)) {
        auto c = record_from<bootfs_conf>(block);
        p.kind = position_kind::configuration;
        p.name = read_text_field(c.name);
        p.boot_args = read_text_field(c.boot_args);
        // Entries are numbered from 1 by their place in the block, and unused ones leave gaps:
        // types 5, 0, 7 give entries 1 and 3. The update planner turns these numbers back into
        // byte offsets, so they must not be closed up.
        for (int i = 0; i < conf_images; ++i)
            if (c.images[i].type.read() != 0) p.images.push_back(decode_image(i + 1, c.images[i]));
    } else if (has_magic(block, files_magic)) {
        auto b = record_from<bootfs_files>(block);
        p.kind = position_kind::file_list;
        p.files.reserve(files_per_block);
        for (int i = 0; i < files_per_block; ++i) {
            const bootfs_file& f = b.files[i];
            if (f.name[0] != '\0')
                p.files.push_back({i + 1, std::string(read_text_field(f.name)),
                                   from_stored(f.data_off.read(), f.data_len.read())});
        }
    } else if (block != block_bytes{}) {
        // An all-zero block does not get here and keeps the default kind, so an empty position is
        // told from one with unknown bytes.
        p.kind = position_kind::unrecognised;
    }
    return p;
}

partition_map decode_partition(std::span<const std::uint8_t> metadata,
                               std::uint64_t partition_size) {
    partition_map m;
    m.size = partition_size;
    m.metadata_read = std::min<std::uint64_t>(metadata.size(), data_space_start);
    auto block_at = [&](std::uint64_t offset) {
        block_bytes block{};
        // The test also keeps the subtraction below from wrapping when the block begins past the
        // input.
        if (offset < metadata.size())
            std::memcpy(block.data(), metadata.data() + offset,
                        std::min<std::uint64_t>(block_size, metadata.size() - offset));
        return block;
    };
    auto sb = record_from<bootfs_sb>(block_at(0));
    m.magic = sb.magic;
    m.version = sb.version.read();
    m.default_conf = sb.default_conf.read();
    m.device_id = read_text_field(sb.device_id);
    for (position_no no : all_positions()) {
        position& p = m.positions[no.index()];
        p = decode_position(no, block_at(no.offset()));
        // A block that the input cuts short is still decoded, from its first bytes and zeros; this
        // flag is what tells.
        p.whole = m.metadata_read >= no.offset() + block_size;
    }
    m.data_end = data_end(m.positions);
    return m;
}

// The least of the header size, the payload and what the partition has left: a 4096-byte payload
// that begins 10 bytes before the end gives 10. The offset is tested first so that the subtraction
// cannot wrap.
std::size_t recognisable_length(const payload_range& payload, std::uint64_t partition_size) {
    if (payload.length == 0 || payload.offset >= partition_size) return 0;
    return static_cast<std::size_t>(
        std::min<std::uint64_t>({header_size, payload.length, partition_size - payload.offset}));
}

payload_content content_of(const payload_range& payload, std::uint64_t partition_size,
                           std::span<const std::uint8_t> first_bytes) {
    if (payload.length == 0) return {content_kind::empty};
    if (payload.offset >= partition_size) return {content_kind::outside};
    return recognise(first_bytes);
}

} // namespace bootfs
