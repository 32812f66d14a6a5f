#include "cli/fail.h"

#include "cli/print.h"

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>

namespace cli {

namespace {

// Few: the progress line, and a new image file not yet in place.
constexpr int max_hooks = 4;
void (*failure_hooks[max_hooks])() = {};

int failure_status = 1;
int no_fit_status = 0; // 0: the failure status

void run_failure_hooks() {
    for (auto hook : failure_hooks)
        if (hook) hook();
}

bool flushed(std::FILE* stream) {
    return std::fflush(stream) == 0 && !std::ferror(stream);
}

} // namespace

void set_failure_status(int status) {
    failure_status = status;
}

void before_failure(void (*hook)()) {
    for (auto& slot : failure_hooks) {
        if (slot == hook) return;
        if (!slot) {
            slot = hook;
            return;
        }
    }
}

void stop(int status, const char* format, ...) {
    run_failure_hooks();
    va_list args;
    va_start(args, format);
    vprint(stderr, format, args);
    va_end(args);
    exit_program(status);
}

namespace {

[[noreturn]] __attribute__((format(printf, 2, 0))) void vfail(int status, const char* format,
                                                              va_list args) {
    run_failure_hooks();
    va_list again;
    va_copy(again, args);
    bool shown = vprint(stdout, format, args) >= 0 && flushed(stdout);
    // A closed or full standard output must not hide why the run failed.
    if (!shown) vprint(stderr, format, again);
    va_end(again);
    exit_program(status);
}

} // namespace

void fail(const char* format, ...) {
    va_list args;
    va_start(args, format);
    vfail(failure_status, format, args);
}

void set_no_fit_status(int status) {
    no_fit_status = status;
}

void fail_no_fit(const char* format, ...) {
    va_list args;
    va_start(args, format);
    vfail(no_fit_status != 0 ? no_fit_status : failure_status, format, args);
}

void fail_sys(const char* text) {
    fail_sys(text, "");
}

void fail_sys(const char* text, const std::string& detail) {
    int error = errno;
    run_failure_hooks();
    // What perror prints, through the one printing path.
    print(stderr, "%s: %s\n", text, std::strerror(error));
    if (!detail.empty()) print(stderr, "%s\n", detail.c_str());
    exit_program(failure_status);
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
    exit_program(failure_status);
}

} // namespace cli
