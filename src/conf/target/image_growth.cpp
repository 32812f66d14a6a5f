#include "target/image_growth.h"

#include "bootfs/data_space.h"
#include "bootfs/in_place.h"
#include "bootfs/partition_map.h"
#include "cli/fail.h"

#include <algorithm>
#include <utility>
#include <vector>

namespace conf {

namespace {

os::device* growing = nullptr;
std::uint64_t found_length = 0;

// Whether a marked position names a byte past the length found, as the file holds it now: a
// block whose write failed on its way to storage may still be read by a boot loader.
bool new_bytes_named(os::device& d, std::uint64_t length_now) {
    std::vector<std::uint8_t> metadata(bootfs::data_space_start);
    const os::read_result r = d.read_at(metadata.data(), metadata.size(), 0);
    if (r.error != 0) return true; // unknown: the bytes stay
    metadata.resize(r.done);
    const bootfs::partition_map m = bootfs::decode_partition(metadata, length_now);
    const auto ranges = bootfs::named_ranges(m);
    return std::any_of(ranges.begin(), ranges.end(),
                       [](const bootfs::payload_range& n) { return n.end() > found_length; });
}

void shorten() {
    os::device* d = std::exchange(growing, nullptr);
    if (!d) return;
    const std::uint64_t length_now = d->size();
    if (length_now <= found_length || new_bytes_named(*d, length_now)) return;
    if (d->truncate(found_length) == 0) d->sync();
}

} // namespace

void shorten_on_failure(os::device& d, std::uint64_t length) {
    growing = &d;
    found_length = length;
    cli::before_failure(shorten);
}

void keep_length() {
    growing = nullptr;
}

} // namespace conf
