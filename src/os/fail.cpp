#include "fail.h"

#include <cstdarg>
#include <cstdio>

namespace os {

void fail(const char* format, ...) {
    va_list args, again;
    va_start(args, format);
    va_copy(again, args);
    bool shown = std::vfprintf(stdout, format, args) >= 0 && std::fflush(stdout) == 0 &&
                 !std::ferror(stdout);
    // A closed or full standard output must not hide why the run failed.
    if (!shown) std::vfprintf(stderr, format, again);
    va_end(again);
    va_end(args);
    exit_program(1);
}

void fail_sys(const char* text) {
    std::perror(text);
    exit_program(1);
}

void usage(const char* msg, const char* program, const char* example) {
    std::printf("ERROR: %s\n", msg);
    std::printf("Usage: %s <conf-dir> <blk-dev>\n\n", program);
    std::printf("Example: %s %s\n", program, example);
    exit_program(1);
}

} // namespace os
