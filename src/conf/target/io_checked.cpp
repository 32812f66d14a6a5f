#include "target/io_checked.h"

#include "bootfs/layout.h"
#include "input/read_error.h"

#include <cstring>

namespace conf {

namespace {

void throw_if_failed(cli::result<> r) {
    if (!r) throw std::move(r).error();
}

} // namespace

cli::error writing_error(int error) {
    return cli::failure("ERROR: failed writing bootfs!!! %s\n", std::strerror(error));
}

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
        return writing_error(error);
    }
    return {};
}

void fail_writing(int error) {
    throw writing_error(error);
}

void fail_reading(const std::string& what, int error) {
    throw read_error(what, error);
}

void fail_opening() {
    throw opening_error();
}

void write_checked(os::device& d, const void* buf, std::size_t len, std::uint64_t offset) {
    throw_if_failed(checked_write(d, buf, len, offset));
}

void truncate_checked(os::device& d, std::uint64_t length) {
    if (int error = d.truncate(length)) fail_writing(error);
}

void flush_data_checked(os::device& d) {
    throw_if_failed(checked_flush(d));
}

void flush_partition_checked(os::device& d, bool retract) {
    throw_if_failed(checked_sync(d, retract));
}

} // namespace conf
