#pragma once

// Why a run failed, as a value: the message exactly as the user sees it, and its kind, which
// says where it is printed and, with the form of the run, which status the program exits with.
// Every failure of either program is final, and only its driver says so (print_error).

#include <string>

namespace cli {

enum class error_kind {
    failure,     // on standard output, or standard error where that fails; exit 1, or what the
                 // form of the run makes of a failure (--check: 2)
    no_fit,      // a failure because the configuration does not fit the target in place, which
                 // a form of the run may tell apart (--update and --check: 3)
    system,      // on standard error, as the system's error printer words it; as a failure
    interrupted, // a signal stopped the run: on standard error
};

struct error {
    error_kind kind;
    std::string text; // exactly as printed, line feeds and all
    // Where not 0, the status whatever the form of the run: an interruption's 128 and the
    // signal's number, or a refused command line's (cli::flag::usage_status).
    int status = 0;
};

// "ERROR: ..." and the like: the text as formatted.
error failure(const char* format, ...) __attribute__((format(printf, 1, 2)));
error no_fit(const char* format, ...) __attribute__((format(printf, 1, 2)));

// What perror prints, from errno now: the text, ": " and the error's text, then the line
// detail that names what failed, where it is not empty.
error system_failure(const char* text, const std::string& detail = {});

// A signal's stop: the text on standard error, and 128 and the signal as the status.
error interrupted(int signal, const char* format, ...) __attribute__((format(printf, 2, 3)));

// Prints the error where its kind says.
void print_error(const error& e);

} // namespace cli
