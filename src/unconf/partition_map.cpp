/*
 * Reads a partition's superblock and block positions into a partition_map and looks at the start
 * of each image payload on the way. read_partition_map fetches the blocks in order through
 * read_block; read_position sorts a block by its magic and passes its used image entries to
 * read_image. The block reads share one running count, metadata_read, and data_end comes last
 * because it walks the finished positions. Odd contents are recorded as they are; a read error or
 * a partition without a size ends the run.
 */
#include "partition_map.h"

#include "bootfs/data_space.h"
#include "bootfs/text_field.h"
#include "os/fail.h"
#include "os/io.h"
#include "partition.h"

#include <algorithm>
#include <cerrno>

namespace unconf {

namespace {

// Reads the block; a partition that ends inside it leaves the rest zero.
bootfs::block_bytes read_block(int fd, std::uint64_t offset, std::uint64_t& bytes_read) {
    bootfs::block_bytes block{};
    os::read_result r = os::read_full(fd, block.data(), block.size(), offset);
    if (r.error != 0) fail_reading(r.error);
    // Adds what was really read, so the total falls short of the superblock and 32 positions when
    // the partition ends inside them.
    bytes_read += r.done;
    return block;
}

image_entry read_image(int fd, std::uint64_t size, int entry, const bootfs::bootfs_image& e) {
    // The bound below is tested before the cast, which would cut a stored 0x16c to 0x6c and take
    // it for the key with that code.
    std::uint32_t type = e.type;
    payload_ref payload{e.data_off, e.data_len};
    // Only the six codes themselves: a type with higher bytes set is none the compiler writes.
    const bootfs::image_type* row =
        type <= 0xff ? bootfs::find_type(static_cast<char>(type)) : nullptr;
    return {entry, type, row, payload,
            look_at_payload(fd, size, payload.data_off, payload.data_len)};
}

position read_position(int fd, std::uint64_t size, int slot, const bootfs::block_bytes& block) {
    position p{slot, position_kind::empty, {}, {}, {}, {}};
    if (bootfs::has_magic(block, bootfs::conf_magic)) {
        auto c = bootfs::record_from<bootfs::bootfs_conf>(block);
        p.kind = position_kind::configuration;
        p.name = bootfs::read_text_field(c.name);
        p.boot_args = bootfs::read_text_field(c.boot_args);
        // Unused entries are skipped but still counted: with entries 1 and 3 in use, the numbers
        // kept are 1 and 3.
        for (int i = 0; i < bootfs::conf_images; ++i)
            if (c.images[i].type != 0) p.images.push_back(read_image(fd, size, i + 1, c.images[i]));
    } else if (bootfs::has_magic(block, bootfs::files_magic)) {
        auto b = bootfs::record_from<bootfs::bootfs_files>(block);
        p.kind = position_kind::file_list;
        for (int i = 0; i < bootfs::files_per_block; ++i) {
            const bootfs::bootfs_file& f = b.files[i];
            // An empty name alone marks an unused entry, whatever its offset and length say.
            if (f.name[0] != '\0')
                p.files.push_back({i + 1,
                                   std::string(bootfs::read_text_field(f.name)),
                                   {f.data_off, f.data_len}});
        }
    } else if (std::any_of(block.begin(), block.end(), [](std::uint8_t b) { return b != 0; })) {
        // Without either magic, one non-zero byte is enough for this; an all-zero block, or one
        // past the partition's end, stays empty.
        p.kind = position_kind::unrecognised;
    }
    return p;
}

// An empty payload takes no room, wherever its offset points.
std::uint64_t data_end(const std::vector<position>& positions) {
    std::uint64_t end = bootfs::data_space_start;
    // The sum is made in 64 bits: offset 0xfffff000 with length 0x2000 ends at 0x100001000 and
    // does not wrap. The result may lie past the partition's end.
    auto extend = [&](const payload_ref& r) {
        if (r.data_len != 0) end = std::max(end, r.end());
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

partition_map read_partition_map(const char* blk_dev) {
    const partition part = open_partition(blk_dev);
    // Without a size there is no end to measure the payloads against.
    if (part.end == no_known_end)
        os::fail("ERROR: %s is neither a block device nor a regular file\n", blk_dev);
    // Borrowed from part, which must stay alive until the last read below.
    const int fd = part.fd.get();
    partition_map m{};
    m.size = part.end;

    auto sb = bootfs::record_from<bootfs::bootfs_sb>(read_block(fd, 0, m.metadata_read));
    m.magic = sb.magic;
    m.version = sb.version;
    m.device_id = bootfs::read_text_field(sb.device_id);
    for (int slot = 0; slot < bootfs::n_positions; ++slot) {
        bootfs::block_bytes block = read_block(fd, bootfs::position_offset(slot), m.metadata_read);
        m.positions.push_back(read_position(fd, m.size, slot, block));
    }
    m.data_end = data_end(m.positions);
    return m;
}

} // namespace unconf
