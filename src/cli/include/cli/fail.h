#pragma once

// The one way out of either program: every failure is final.

#include "cli/options.h"

#include <string>

namespace cli {

// Ends the program with the status. The programs exit; the fuzz targets link a version that
// unwinds back to them instead.
[[noreturn]] void exit_program(int status);

// Registers a function that fail, fail_sys and stop run before they print, such as one that
// takes a progress line off the terminal so that the message starts on a line of its own.
void before_failure(void (*hook)());

// Ends the run with the status after printing the message on standard error: a stop that is
// no failure of the work, such as an interruption.
[[noreturn]] void stop(int status, const char* format, ...) __attribute__((format(printf, 2, 3)));

// The status that fail and fail_sys end the run with: 1, unless a program's form of the run
// tells a failure from a negative answer (--check exits 2 on errors).
void set_failure_status(int status);

// The status of a refusal because the configuration does not fit the target in place, as it
// is or for want of room to update it: the failure status, unless a program's form of the run
// lets scripts tell it apart (--update and --check exit 3), so that a caller may try a smaller
// configuration.
void set_no_fit_status(int status);
[[noreturn]] void fail_no_fit(const char* format, ...) __attribute__((format(printf, 1, 2)));

// Prints the message to standard output exactly as formatted (to standard error as well when
// standard output cannot take it) and exits with the failure status.
[[noreturn]] void fail(const char* format, ...) __attribute__((format(printf, 1, 2)));

// Reports through the system error printer (the text, ": ", the error text) and exits with 1.
[[noreturn]] void fail_sys(const char* text);
// The same, then the line detail that names what failed, where it is not empty.
[[noreturn]] void fail_sys(const char* text, const std::string& detail);

// Prints "ERROR: msg", the program's usage (every form it has), an empty line and its example,
// then exits with the failure status.
[[noreturn]] void usage(const char* msg, const program_usage& program);

} // namespace cli
