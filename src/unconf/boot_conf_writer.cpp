/*
 * Formats the lines of boot.conf onto one stdio stream, which the object owns from create() until
 * close(). The line methods all go through print(), which turns a negative count into the
 * boot.conf error. The stream buffers, so a full disk may show only in close(), and the caller
 * must check that result too.
 */
#include "boot_conf_writer.h"

#include <cstdarg>
#include <fcntl.h>
#include <unistd.h>

namespace unconf {

namespace {

cli::error boot_conf_error() {
    return cli::failure("ERROR: Failed to write boot.conf\n");
}

// The precision of %.*s is read as an int, so a size_t cannot be passed as it is.
int to_int(std::size_t n) {
    return static_cast<int>(n);
}

} // namespace

cli::result<boot_conf_writer> boot_conf_writer::create(int conf_dir) {
    int fd =
        openat(conf_dir, "boot.conf", O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
    std::FILE* stream = fd < 0 ? nullptr : fdopen(fd, "w+");
    if (!stream) {
        // A failed fdopen leaves the descriptor with the caller.
        if (fd >= 0) ::close(fd);
        return boot_conf_error();
    }
    return boot_conf_writer(stream);
}

cli::result<> boot_conf_writer::print(const char* format, ...) {
    va_list args;
    va_start(args, format);
    int n = std::vfprintf(stream_, format, args);
    va_end(args);
    if (n < 0) return boot_conf_error();
    return {};
}

cli::result<> boot_conf_writer::device_id_line(std::string_view device_id) {
    return print("device_id = %.*s\n", to_int(device_id.size()), device_id.data());
}

cli::result<> boot_conf_writer::no_line(bootfs::position_no no) {
    return print("\nno = %d\n", no.slot());
}

cli::result<> boot_conf_writer::conf_line(std::string_view key, std::string_view value) {
    return print("\t%-11.*s = %.*s\n", to_int(key.size()), key.data(), to_int(value.size()),
                 value.data());
}

cli::result<> boot_conf_writer::close() {
    bool flushed = std::fflush(stream_) == 0;
    bool closed = std::fclose(stream_) == 0;
    // Cleared before the error return, since even a failed fclose ends the stream and the
    // destructor must not close it again.
    stream_ = nullptr;
    if (!flushed || !closed) return boot_conf_error();
    return {};
}

} // namespace unconf
