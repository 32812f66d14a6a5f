#include "partition.h"

#include "cli/report.h"
#include "os/storage_facts.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>

namespace unconf {

namespace {

cli::error opening_error() {
    return cli::system_failure("can't open block device for reading\n");
}

cli::result<std::uint64_t> end_of(int fd, const struct stat& st) {
    if (S_ISREG(st.st_mode)) return static_cast<std::uint64_t>(st.st_size);
    if (!S_ISBLK(st.st_mode)) return no_known_end;
    auto size = os::block_device_size(fd);
    if (!size) return opening_error();
    return *size;
}

} // namespace

cli::result<partition> open_partition(const char* blk_dev, const os::device_wrapper& wrap) {
    // A FIFO must not hold the run before anything is read: it is opened without waiting for a
    // writer and then read like any file.
    os::unique_fd fd{open(blk_dev, O_RDONLY | O_NONBLOCK | O_CLOEXEC)};
    struct stat st;
    if (!fd || fstat(fd.get(), &st) != 0 ||
        fcntl(fd.get(), F_SETFL, fcntl(fd.get(), F_GETFL) & ~O_NONBLOCK) != 0)
        return opening_error();
    // The report would be written into the partition, which is only ever read.
    const auto released =
        cli::release_standard_outputs_sharing(os::storage_of(os::facts_of(fd.get())));
    if (!released) return released.error();
    if (*released != 0)
        return cli::failure("ERROR: target '%s' is also the standard output or error\n", blk_dev);
    const auto end = end_of(fd.get(), st);
    if (!end) return end.error();
    std::unique_ptr<os::device> device = std::make_unique<os::system_device>(fd.get());
    if (wrap) device = wrap(std::move(device));
    return partition{std::move(fd), std::move(device), *end};
}

cli::error reading_error(int error) {
    return cli::failure("ERROR: failed reading bootfs!!! %s\n", std::strerror(error));
}

cli::error unexpected_end() {
    return cli::failure("ERROR: failed reading bootfs!!! unexpected end of the partition\n");
}

std::uint64_t bytes_inside(const partition& part, const bootfs::payload_range& r) {
    return r.offset >= part.end ? 0 : std::min(r.length, part.end - r.offset);
}

} // namespace unconf
