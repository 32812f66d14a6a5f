#include "image_growth.h"

#include "bootfs/data_space.h"
#include "bootfs/in_place.h"
#include "bootfs/partition_map.h"
#include "cli/fail.h"
#include "os/io.h"

#include <algorithm>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>
#include <vector>

namespace conf {

namespace {

int growing_fd = -1;
std::uint64_t found_length = 0;

// Whether a marked position names a byte past the length found, as the file holds it now: a
// block whose write failed on its way to storage may still be read by a boot loader.
bool new_bytes_named(int fd, std::uint64_t length_now) {
    std::vector<std::uint8_t> metadata(bootfs::data_space_start);
    const os::read_result r = os::read_full(fd, metadata.data(), metadata.size(), 0);
    if (r.error != 0) return true; // unknown: the bytes stay
    metadata.resize(r.done);
    const bootfs::partition_map m = bootfs::decode_partition(metadata, length_now);
    const auto ranges = bootfs::named_ranges(m);
    return std::any_of(ranges.begin(), ranges.end(),
                       [](const bootfs::payload_range& n) { return n.end() > found_length; });
}

void shorten() {
    const int fd = std::exchange(growing_fd, -1);
    struct stat st;
    if (fd < 0 || fstat(fd, &st) != 0 || static_cast<std::uint64_t>(st.st_size) <= found_length ||
        new_bytes_named(fd, static_cast<std::uint64_t>(st.st_size)))
        return;
    if (ftruncate(fd, static_cast<off_t>(found_length)) == 0) fdatasync(fd);
}

} // namespace

void shorten_on_failure(int fd, std::uint64_t length) {
    growing_fd = fd;
    found_length = length;
    cli::before_failure(shorten);
}

void keep_length() {
    growing_fd = -1;
}

} // namespace conf
