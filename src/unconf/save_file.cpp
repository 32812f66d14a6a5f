/*
 * Creates the exported files, either with bytes copied from the partition or as a second name of a
 * file made before. A failed copy ends the run, while a failed link is only returned, so that the
 * caller can copy instead.
 */
#include "save_file.h"

#include "bootfs/text.h"
#include "cli/fail.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

namespace unconf {

namespace {

[[noreturn]] void fail_writing(const output_file& out, int error) {
    cli::fail("ERROR: failed writing %s: %s\n", bootfs::escaped(out.path).c_str(),
              std::strerror(error));
}

} // namespace

std::uint64_t save_file(const output_file& out, const partition& part,
                        const bootfs::payload_range& r) {
    // Never through a symbolic link, and never over a file that is already there.
    int fd = openat(out.dir, out.name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                    0666);
    if (fd < 0)
        cli::fail("ERROR: failed opening %s: %s\n", bootfs::escaped(out.path).c_str(),
                  std::strerror(errno));
    os::copy_result c = part.device->copy_to(fd, 0, r.offset, bytes_inside(part, r));
    if (c.read_error != 0)
        cli::fail("ERROR: failed reading bootfs: %s\n", std::strerror(c.read_error));
    if (c.write_error != 0) fail_writing(out, c.write_error);
    // Some file systems report a failed write only at close, so its result counts as a write
    // error.
    if (close(fd) != 0) fail_writing(out, errno);
    // A 1000-byte range with 600 bytes copied returns 400.
    return r.length - c.copied;
}

// linkat does not replace an existing name, so a taken name gives false as well.
bool link_file(const output_file& from, const output_file& to) {
    return linkat(from.dir, from.name.c_str(), to.dir, to.name.c_str(), 0) == 0;
}

} // namespace unconf
