#include "read_map.h"

#include "bootfs/data_space.h"
#include "cli/report.h"
#include "os/io.h"

#include <vector>

namespace unconf {

namespace {

// The superblock and as many of the block positions as the partition holds.
std::vector<std::uint8_t> read_metadata(const partition& part) {
    std::vector<std::uint8_t> bytes(bootfs::data_space_start);
    os::read_result sb = os::read_full(part.fd.get(), bytes.data(), bootfs::block_size, 0);
    if (sb.error != 0) fail_reading(sb.error);
    std::size_t got = sb.done;
    if (got == bootfs::block_size) {
        os::read_result rest = os::read_full(part.fd.get(), bytes.data() + got, bytes.size() - got,
                                             bootfs::block_size);
        if (rest.error != 0) fail_reading(rest.error);
        got += rest.done;
    }
    bytes.resize(got);
    return bytes;
}

void recognise_contents(const partition& part, bootfs::partition_map& m) {
    for (bootfs::position& p : m.positions) {
        for (bootfs::image_entry& i : p.images) {
            std::array<std::uint8_t, bootfs::header_size> first{};
            std::size_t want = bootfs::recognisable_length(i.payload, m.size);
            os::read_result r = os::read_full(part.fd.get(), first.data(), want, i.payload.offset);
            if (r.error != 0) fail_reading(r.error);
            i.content = bootfs::content_of(i.payload, m.size, std::span(first.data(), r.done));
        }
    }
}

} // namespace

bootfs::partition_map read_map_for_export(const partition& part, const char* blk_dev) {
    std::vector<std::uint8_t> metadata = read_metadata(part);
    if (metadata.size() < bootfs::block_size) fail_unexpected_end();
    bootfs::partition_map m = bootfs::decode_partition(metadata, part.end);
    // A damaged or half-written partition may still be worth recovering, so a missing magic is
    // only said, not refused.
    if (m.magic != bootfs::sb_magic)
        cli::report("WARNING: %s has no bootfs magic; exporting anyway\n", blk_dev);
    return m;
}

bootfs::partition_map read_map_for_listing(const partition& part) {
    bootfs::partition_map m = bootfs::decode_partition(read_metadata(part), part.end);
    recognise_contents(part, m);
    return m;
}

} // namespace unconf
