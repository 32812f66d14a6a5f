/*
 * Builds error values and prints the one a run ends with. The variadic functions share one
 * formatter and differ in the kind they set and, for an interruption, in the status. Building an
 * error prints nothing; print_error later picks the stream from its kind.
 */
#include "cli/error.h"

#include "cli/print.h"

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>

namespace cli {

namespace {

std::string formatted(const char* format, va_list args) __attribute__((format(printf, 1, 0)));

std::string formatted(const char* format, va_list args) {
    // vsnprintf uses up the list it is given, so the writing pass needs its own copy.
    va_list again;
    va_copy(again, args);
    const int n = std::vsnprintf(nullptr, 0, format, args);
    std::string text(n > 0 ? static_cast<std::size_t>(n) : 0, '\0');
    // "ab" measures 2 and is written with its terminator as 3 bytes, the last over the string's
    // own. A failed or empty format leaves an empty text.
    if (n > 0) std::vsnprintf(text.data(), text.size() + 1, format, again);
    va_end(again);
    return text;
}

bool flushed(std::FILE* stream) {
    return std::fflush(stream) == 0 && !std::ferror(stream);
}

} // namespace

error failure(const char* format, ...) {
    va_list args;
    va_start(args, format);
    error e{error_kind::failure, formatted(format, args)};
    va_end(args);
    return e;
}

error no_fit(const char* format, ...) {
    va_list args;
    va_start(args, format);
    error e{error_kind::no_fit, formatted(format, args)};
    va_end(args);
    return e;
}

error system_failure(const char* text, const std::string& detail) {
    // Read first, since building the message may change errno.
    const int number = errno;
    std::string message = std::string(text) + ": " + std::strerror(number) + "\n";
    if (!detail.empty()) message += detail + "\n";
    return {error_kind::system, message};
}

error interrupted(int signal, const char* format, ...) {
    va_list args;
    va_start(args, format);
    // SIGINT, which is 2, gives 130.
    error e{error_kind::interrupted, formatted(format, args), 128 + signal};
    va_end(args);
    return e;
}

void print_error(const error& e) {
    if (e.kind == error_kind::system || e.kind == error_kind::interrupted) {
        print(stderr, "%s", e.text.c_str());
        return;
    }
    // A closed or full standard output must not hide why the run failed.
    if (print(stdout, "%s", e.text.c_str()) < 0 || !flushed(stdout))
        print(stderr, "%s", e.text.c_str());
}

} // namespace cli
