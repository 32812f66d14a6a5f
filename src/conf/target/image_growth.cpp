#include "target/image_growth.h"

#include "bootfs/data_space.h"
#include "bootfs/in_place.h"
#include "bootfs/partition_map.h"

#include <algorithm>
#include <utility>
#include <vector>

namespace conf {

namespace {

// Whether a marked position names a byte past the length found, as the file holds it now: a
// block whose write failed on its way to storage may still be read by a boot loader.
bool new_bytes_named(os::device& d, std::uint64_t length_now, std::uint64_t found_length) {
    std::vector<std::uint8_t> metadata(bootfs::data_space_start);
    const os::read_result r = d.read_at(metadata.data(), metadata.size(), 0);
    if (r.error != 0) return true; // unknown: the bytes stay
    metadata.resize(r.done);
    const bootfs::partition_map m = bootfs::decode_partition(metadata, length_now);
    const auto ranges = bootfs::named_ranges(m);
    return std::any_of(ranges.begin(), ranges.end(),
                       [&](const bootfs::payload_range& n) { return n.end() > found_length; });
}

} // namespace

image_growth& image_growth::operator=(image_growth&& other) noexcept {
    std::swap(device_, other.device_);
    std::swap(found_length_, other.found_length_);
    return *this;
}

image_growth::~image_growth() {
    if (!device_) return;
    const std::uint64_t length_now = device_->size();
    if (length_now <= found_length_ || new_bytes_named(*device_, length_now, found_length_)) return;
    if (device_->truncate(found_length_) == 0) device_->sync();
}

} // namespace conf
