#include "cli/fail.h"

#include "cli/print.h"

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>

namespace cli {

namespace {

void (*failure_hook)() = nullptr;

bool flushed(std::FILE* stream) {
    return std::fflush(stream) == 0 && !std::ferror(stream);
}

} // namespace

void before_failure(void (*hook)()) {
    failure_hook = hook;
}

void fail(const char* format, ...) {
    if (failure_hook) failure_hook();
    va_list args, again;
    va_start(args, format);
    va_copy(again, args);
    bool shown = vprint(stdout, format, args) >= 0 && flushed(stdout);
    // A closed or full standard output must not hide why the run failed.
    if (!shown) vprint(stderr, format, again);
    va_end(again);
    va_end(args);
    exit_program(1);
}

void fail_sys(const char* text) {
    // What perror prints, through the one printing path.
    print(stderr, "%s: %s\n", text, std::strerror(errno));
    exit_program(1);
}

namespace {

int print_usage(std::FILE* stream, const char* msg, const program_usage& program) {
    return print(stream, "ERROR: %s\nUsage: %s\n\nExample: %s %s\n", msg, program.synopsis,
                 program.name, program.example);
}

} // namespace

void usage(const char* msg, const program_usage& program) {
    bool shown = print_usage(stdout, msg, program) >= 0 && flushed(stdout);
    // As with fail: a closed standard output must not hide the refusal.
    if (!shown) print_usage(stderr, msg, program);
    exit_program(1);
}

} // namespace cli
