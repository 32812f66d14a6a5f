#include "target/io_checked.h"

#include "bootfs/layout.h"
#include "cli/fail.h"

#include <cstring>

namespace conf {

void fail_writing(int error) {
    cli::fail("ERROR: failed writing bootfs!!! %s\n", std::strerror(error));
}

void fail_reading(const std::string& what, int error) {
    cli::fail("ERROR: can't read %s: %s\n", what.c_str(), std::strerror(error));
}

void fail_opening() {
    cli::fail_sys("can't open block device\n");
}

void write_checked(os::device& d, const void* buf, std::size_t len, std::uint64_t offset) {
    if (int error = d.write_at(buf, len, offset)) fail_writing(error);
}

void truncate_checked(os::device& d, std::uint64_t length) {
    if (int error = d.truncate(length)) fail_writing(error);
}

void flush_data_checked(os::device& d) {
    if (int error = d.flush()) fail_writing(error);
}

void retract_superblock(os::device& d) {
    static const char zeros[bootfs::block_size] = {};
    if (d.write_at(zeros, sizeof zeros, 0) == 0) d.flush();
}

void flush_partition_checked(os::device& d, bool retract) {
    if (int error = d.sync()) {
        if (retract) retract_superblock(d);
        fail_writing(error);
    }
}

} // namespace conf
