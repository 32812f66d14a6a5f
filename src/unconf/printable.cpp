/*
 * Copies a name byte by byte and writes control bytes as four visible characters, so a line feed
 * becomes \x0a; other bytes pass unchanged.
 */
#include "printable.h"

#include <cstdio>

namespace unconf {

std::string printable(std::string_view raw) {
    std::string shown;
    for (char c : raw) {
        auto byte = static_cast<unsigned char>(c);
        if ((byte >= 0x01 && byte <= 0x1f) || byte == 0x7f) {
            char escaped[5];
            std::snprintf(escaped, sizeof escaped, "\\x%02x", byte);
            shown += escaped;
        } else {
            shown += c;
        }
    }
    return shown;
}

} // namespace unconf
