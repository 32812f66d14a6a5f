/*
 * Throws the errors that the functions of cli/error.h return. The two variadic forms format their
 * text here through vthrow, as failure and no_fit accept no va_list, while fail_sys hands its text
 * to system_failure.
 */
#include "cli/fail.h"

#include <cstdarg>
#include <cstdio>

namespace cli {

namespace {

[[noreturn]] void vthrow(error_kind kind, const char* format, va_list args)
    __attribute__((format(printf, 2, 0)));

[[noreturn]] void vthrow(error_kind kind, const char* format, va_list args) {
    va_list again;
    va_copy(again, args);
    const int n = std::vsnprintf(nullptr, 0, format, args);
    std::string text(n > 0 ? static_cast<std::size_t>(n) : 0, '\0');
    if (n > 0) std::vsnprintf(text.data(), text.size() + 1, format, again);
    va_end(again);
    throw error{kind, text};
}

} // namespace

void fail(const char* format, ...) {
    va_list args;
    va_start(args, format);
    vthrow(error_kind::failure, format, args);
}

void fail_no_fit(const char* format, ...) {
    va_list args;
    va_start(args, format);
    vthrow(error_kind::no_fit, format, args);
}

void fail_sys(const char* text, const std::string& detail) {
    // errno is read in this call, so callers must come here before anything else can change it.
    throw system_failure(text, detail);
}

} // namespace cli
