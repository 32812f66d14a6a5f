/*
 * Keeps a failing standard output from stopping the program: each failure is noted in first_error,
 * where the earliest one stays until finish_report prints it.
 */
#include "report.h"

#include "fail.h"

#include <cerrno>
#include <csignal>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

namespace os {

namespace {

int first_error = 0;

void note_failure() {
    if (first_error == 0) first_error = errno != 0 ? errno : EIO;
}

} // namespace

void hold_standard_descriptors() {
    // open takes the lowest free descriptor, which is the closed one.
    for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; ++fd)
        if (fcntl(fd, F_GETFD) < 0 && errno == EBADF && open("/dev/null", O_RDONLY) < 0)
            fail_sys("can't open /dev/null\n");
}

void ignore_sigpipe() {
    std::signal(SIGPIPE, SIG_IGN);
}

void report(const char* format, ...) {
    va_list args;
    va_start(args, format);
    // Cleared so that an error number left by earlier work is not taken for the cause; zero
    // afterwards becomes EIO.
    errno = 0;
    if (std::vfprintf(stdout, format, args) < 0) note_failure();
    va_end(args);
}

void finish_report(const char* program) {
    errno = 0;
    if (std::fflush(stdout) != 0 || std::ferror(stdout)) note_failure();
    if (first_error != 0)
        std::fprintf(stderr, "%s: the report could not be written: %s\n", program,
                     std::strerror(first_error));
}

} // namespace os
