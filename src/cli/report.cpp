/*
 * Writes the report and remembers whether any of it was lost. The first write error and the
 * warning count are shared by the whole file: start_run clears them, report and warn update them
 * without telling the caller of a failure, and finish_report turns the error into one message and
 * a false return.
 */
#include "cli/report.h"

#include "cli/print.h"
#include "os/storage_facts.h"
#include "os/unique_fd.h"

#include <cerrno>
#include <csignal>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace cli {

namespace {

int first_error = 0;
unsigned warnings_printed = 0;

void note_failure() {
    // Later failures do not replace the first. EIO stands in when the failed call set no errno,
    // since 0 would read as success.
    if (first_error == 0) first_error = errno != 0 ? errno : EIO;
}

void vreport(const char* format, va_list args) __attribute__((format(printf, 1, 0)));

void vreport(const char* format, va_list args) {
    // Cleared so that a value left by an earlier call is not blamed for this failure.
    errno = 0;
    if (vprint(stdout, format, args) < 0) note_failure();
}

} // namespace

result<> start_run() {
    first_error = 0;
    warnings_printed = 0;
    // open takes the lowest free descriptor, which is the closed one.
    for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; ++fd)
        if (fcntl(fd, F_GETFD) < 0 && errno == EBADF && open("/dev/null", O_RDONLY) < 0)
            return system_failure("can't open /dev/null\n");
    std::signal(SIGPIPE, SIG_IGN);
    return {};
}

result<int> release_standard_outputs_sharing(const os::storage& s) {
    int released = 0;
    for (int fd = STDOUT_FILENO; fd <= STDERR_FILENO; ++fd) {
        if (!os::share_storage(s, os::storage_of(os::facts_of(fd)))) continue;
        // What the stream still buffers would go into the file too: it is dropped with the
        // descriptor.
        const os::unique_fd null_fd{open("/dev/null", O_RDONLY | O_CLOEXEC)};
        // dup2 closes the old file at fd and puts the null device there in one step, so the number
        // is never free for another open to take.
        if (!null_fd || dup2(null_fd.get(), fd) < 0)
            return system_failure("can't open /dev/null\n");
        if (released == 0) released = fd;
    }
    return released;
}

void report(const char* format, ...) {
    va_list args;
    va_start(args, format);
    vreport(format, args);
    va_end(args);
}

void warn(const char* format, ...) {
    va_list args;
    va_start(args, format);
    vreport(format, args);
    va_end(args);
    // Counted even when the line itself could not be written.
    ++warnings_printed;
}

unsigned warnings() {
    return warnings_printed;
}

bool finish_report(const char* program) {
    errno = 0;
    // Buffered text may meet its write error only at this flush, so it must come before
    // first_error is tested.
    if (std::fflush(stdout) != 0 || std::ferror(stdout)) note_failure();
    if (first_error == 0) return true;
    print(stderr, "%s: the report could not be written: %s\n", program, std::strerror(first_error));
    return false;
}

} // namespace cli
