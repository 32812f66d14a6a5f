#include "partition.h"

#include "cli/fail.h"
#include "cli/report.h"
#include "os/storage_facts.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>

namespace unconf {

namespace {

[[noreturn]] void fail_opening() {
    cli::fail_sys("can't open block device for reading\n");
}

std::uint64_t end_of(int fd, const struct stat& st) {
    if (S_ISREG(st.st_mode)) return static_cast<std::uint64_t>(st.st_size);
    if (!S_ISBLK(st.st_mode)) return no_known_end;
    auto size = os::block_device_size(fd);
    if (!size) fail_opening();
    return *size;
}

} // namespace

partition open_partition(const char* blk_dev, const os::device_wrapper& wrap) {
    // A FIFO must not hold the run before anything is read: it is opened without waiting for a
    // writer and then read like any file.
    os::unique_fd fd{open(blk_dev, O_RDONLY | O_NONBLOCK | O_CLOEXEC)};
    struct stat st;
    if (!fd || fstat(fd.get(), &st) != 0 ||
        fcntl(fd.get(), F_SETFL, fcntl(fd.get(), F_GETFL) & ~O_NONBLOCK) != 0)
        fail_opening();
    // The report would be written into the partition, which is only ever read.
    if (cli::release_standard_outputs_sharing(os::storage_of(os::facts_of(fd.get()))))
        cli::fail("ERROR: target '%s' is also the standard output or error\n", blk_dev);
    std::uint64_t end = end_of(fd.get(), st);
    std::unique_ptr<os::device> device = std::make_unique<os::system_device>(fd.get());
    if (wrap) device = wrap(std::move(device));
    return {std::move(fd), std::move(device), end};
}

void fail_reading(int error) {
    cli::fail("ERROR: failed reading bootfs!!! %s\n", std::strerror(error));
}

void fail_unexpected_end() {
    cli::fail("ERROR: failed reading bootfs!!! unexpected end of the partition\n");
}

std::uint64_t bytes_inside(const partition& part, const bootfs::payload_range& r) {
    return r.offset >= part.end ? 0 : std::min(r.length, part.end - r.offset);
}

} // namespace unconf
