/*
 * Turns the error numbers of the device's calls, where 0 is success, into results that carry the
 * user's message.
 */
#include "target/io_checked.h"

#include "bootfs/layout.h"

#include <cstring>

namespace conf {

cli::error writing_error(int error) {
    return cli::failure("ERROR: failed writing bootfs!!! %s\n", std::strerror(error));
}

// Call it before anything else can change errno.
cli::error opening_error() {
    return cli::system_failure("can't open block device\n");
}

cli::result<> checked_write(os::device& d, const void* buf, std::size_t len, std::uint64_t offset) {
    if (int error = d.write_at(buf, len, offset)) return writing_error(error);
    return {};
}

cli::result<> checked_flush(os::device& d) {
    if (int error = d.flush()) return writing_error(error);
    return {};
}

void retract_superblock(os::device& d) {
    static const char zeros[bootfs::block_size] = {};
    if (d.write_at(zeros, sizeof zeros, 0) == 0) d.flush();
}

cli::result<> checked_sync(os::device& d, bool retract) {
    if (int error = d.sync()) {
        if (retract) retract_superblock(d);
        // Reports the error saved from the sync, whatever the retraction itself ran into.
        return writing_error(error);
    }
    return {};
}

} // namespace conf
