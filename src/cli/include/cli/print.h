#pragma once

// The one call through which both programs print anything: vfprintf. The tests make standard
// output or error fail by intercepting that call (and __vfprintf_chk, which builds with
// _FORTIFY_SOURCE make of it), so a line printed another way could fail in use in a way no test
// can reproduce.

#include <cstdarg>
#include <cstdio>

namespace cli {

// Returns what vfprintf returns: the bytes printed, or a negative value on failure.
int print(std::FILE* stream, const char* format, ...) __attribute__((format(printf, 2, 3)));
int vprint(std::FILE* stream, const char* format, std::va_list args)
    __attribute__((format(printf, 2, 0)));

} // namespace cli
