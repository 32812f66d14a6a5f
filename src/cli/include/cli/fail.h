#pragma once

// The ends of a run that code not yet returning its errors still takes: each throws the error,
// which the program's driver catches and prints as it prints any other.

#include "cli/error.h"

#include <string>

namespace cli {

[[noreturn]] void fail(const char* format, ...) __attribute__((format(printf, 1, 2)));
[[noreturn]] void fail_no_fit(const char* format, ...) __attribute__((format(printf, 1, 2)));
[[noreturn]] void fail_sys(const char* text, const std::string& detail = {});

} // namespace cli
