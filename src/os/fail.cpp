#include "fail.h"

#include <cstdarg>
#include <cstdio>

namespace os {

namespace {

void (*failure_hook)() = nullptr;

} // namespace

void before_failure(void (*hook)()) {
    failure_hook = hook;
}

void fail(const char* format, ...) {
    if (failure_hook) failure_hook();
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
    bool shown = std::printf("ERROR: %s\n", msg) >= 0 &&
                 std::printf("Usage: %s <conf-dir> <blk-dev>\n\n", program) >= 0 &&
                 std::printf("Example: %s %s\n", program, example) >= 0 &&
                 std::fflush(stdout) == 0 && !std::ferror(stdout);
    // As with fail: a closed standard output must not hide the refusal.
    if (!shown)
        std::fprintf(stderr, "ERROR: %s\nUsage: %s <conf-dir> <blk-dev>\n\nExample: %s %s\n", msg,
                     program, program, example);
    exit_program(1);
}

} // namespace os
