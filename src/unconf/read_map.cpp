/*
 * Builds the partition map from one metadata read, which bootfs::decode_partition turns into
 * positions and entries. The export and the listing share that path and differ around it: the
 * export insists on a whole superblock and warns about the magic, while the listing accepts short
 * metadata and then reads the start of each image payload to recognise it. Failed reads come back
 * as errors in both.
 */
#include "read_map.h"

#include "bootfs/data_space.h"
#include "cli/report.h"
#include "os/metadata.h"

#include <vector>

namespace unconf {

namespace {

cli::result<std::vector<std::uint8_t>> read_metadata(const partition& part) {
    os::metadata_read read = os::read_metadata(*part.device);
    if (read.error != 0) return reading_error(read.error);
    return std::move(read.bytes);
}

cli::result<> recognise_contents(const partition& part, bootfs::partition_map& m) {
    for (bootfs::position& p : m.positions) {
        for (bootfs::image_entry& i : p.images) {
            // Zeroed anew for each image, so no bytes of the previous payload linger.
            std::array<std::uint8_t, bootfs::header_size> first{};
            std::size_t want = bootfs::recognisable_length(i.payload, m.size);
            os::read_result r = part.device->read_at(first.data(), want, i.payload.offset);
            if (r.error != 0) return reading_error(r.error);
            // Only the bytes actually read are passed on, since the read may stop short of what
            // was wanted.
            i.content = bootfs::content_of(i.payload, m.size, std::span(first.data(), r.done));
        }
    }
    return {};
}

} // namespace

cli::result<bootfs::partition_map> read_map_for_export(const partition& part, const char* blk_dev) {
    const auto metadata = read_metadata(part);
    if (!metadata) return metadata.error();
    // Checked before decoding, because the listing's tolerance for short metadata would otherwise
    // apply to an export too.
    if (metadata->size() < bootfs::block_size) return unexpected_end();
    bootfs::partition_map m = bootfs::decode_partition(*metadata, part.end);
    // A damaged or half-written partition may still be worth recovering, so a missing magic is
    // only said, not refused.
    if (m.magic != bootfs::sb_magic)
        cli::report("WARNING: %s has no bootfs magic; exporting anyway\n", blk_dev);
    return m;
}

cli::result<bootfs::partition_map> read_map_for_listing(const partition& part) {
    const auto metadata = read_metadata(part);
    if (!metadata) return metadata.error();
    bootfs::partition_map m = bootfs::decode_partition(*metadata, part.end);
    if (auto recognised = recognise_contents(part, m); !recognised) return recognised.error();
    return m;
}

} // namespace unconf
