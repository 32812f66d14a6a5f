/*
 * Writes a range of the partition into a new file, or gives an existing file a second name, with
 * names resolved against an open directory descriptor; the path serves for messages only.
 */
#include "save_file.h"

#include "bootfs/text.h"
#include "os/unique_fd.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

namespace unconf {

namespace {

// The error number is passed in because the copy returns its own, while close leaves it in errno.
cli::error writing_error(const output_file& out, int error) {
    return cli::failure("ERROR: failed writing %s: %s\n", bootfs::escaped(out.path).c_str(),
                        std::strerror(error));
}

} // namespace

cli::result<std::uint64_t> save_file(const output_file& out, const partition& part,
                                     const bootfs::payload_range& r) {
    // Never through a symbolic link, and never over a file that is already there.
    os::unique_fd fd{openat(out.dir, out.name.c_str(),
                            O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666)};
    if (!fd)
        return cli::failure("ERROR: failed opening %s: %s\n", bootfs::escaped(out.path).c_str(),
                            std::strerror(errno));
    os::copy_result c = part.device->copy_to(fd.get(), 0, r.offset, bytes_inside(part, r));
    if (c.read_error != 0)
        return cli::failure("ERROR: failed reading bootfs: %s\n", std::strerror(c.read_error));
    if (c.write_error != 0) return writing_error(out, c.write_error);
    // Written to: closed here, checked.
    if (close(fd.release()) != 0) return writing_error(out, errno);
    // With a length of 1000 and 600 bytes inside the partition, all copied, this returns 400: a
    // short range is no error.
    return r.length - c.copied;
}

// An existing `to` is never replaced: linkat fails, and this returns false.
bool link_file(const output_file& from, const output_file& to) {
    return linkat(from.dir, from.name.c_str(), to.dir, to.name.c_str(), 0) == 0;
}

} // namespace unconf
