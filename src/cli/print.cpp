/*
 * Both functions end in the same vfprintf call; print only packs its arguments into a va_list for
 * vprint.
 */
#include "cli/print.h"

namespace cli {

int print(std::FILE* stream, const char* format, ...) {
    std::va_list args;
    va_start(args, format);
    int n = vprint(stream, format, args);
    va_end(args);
    return n;
}

int vprint(std::FILE* stream, const char* format, std::va_list args) {
    return std::vfprintf(stream, format, args);
}

} // namespace cli
