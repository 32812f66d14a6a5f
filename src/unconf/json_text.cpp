/*
 * Quotes arbitrary bytes for JSON in one pass, measuring at each step the UTF-8 sequence that
 * starts there. Valid sequences are copied whole, while control characters and stray bytes are
 * escaped singly.
 */
#include "json_text.h"

#include <cstdio>

namespace unconf {

namespace {

// Plain char may be signed, and a byte such as 0xc2 would then compare as negative in the range
// tests.
unsigned char byte_at(std::string_view s, std::size_t i) {
    return static_cast<unsigned char>(s[i]);
}

bool is_continuation(std::string_view s, std::size_t i, unsigned char low = 0x80,
                     unsigned char high = 0xbf) {
    // The bound is tested first, so a sequence cut off by the end of the text counts as malformed.
    return i < s.size() && byte_at(s, i) >= low && byte_at(s, i) <= high;
}

// The length of the well-formed UTF-8 sequence that starts at i, or 0. The ranges of the
// second byte rule out overlong forms, surrogates and code points above U+10FFFF.
std::size_t utf8_length(std::string_view s, std::size_t i) {
    unsigned char b = byte_at(s, i);
    if (b < 0x80) return 1;
    if (b >= 0xc2 && b <= 0xdf) return is_continuation(s, i + 1) ? 2 : 0;
    if (b >= 0xe0 && b <= 0xef) {
        unsigned char low = b == 0xe0 ? 0xa0 : 0x80, high = b == 0xed ? 0x9f : 0xbf;
        return is_continuation(s, i + 1, low, high) && is_continuation(s, i + 2) ? 3 : 0;
    }
    if (b >= 0xf0 && b <= 0xf4) {
        unsigned char low = b == 0xf0 ? 0x90 : 0x80, high = b == 0xf4 ? 0x8f : 0xbf;
        return is_continuation(s, i + 1, low, high) && is_continuation(s, i + 2) &&
                       is_continuation(s, i + 3)
                   ? 4
                   : 0;
    }
    return 0;
}

void append_escaped(std::string& out, unsigned char byte) {
    // Six characters and the ending zero.
    char escaped[7];
    std::snprintf(escaped, sizeof escaped, "\\u%04x", byte);
    out += escaped;
}

} // namespace

std::string json_string(std::string_view text) {
    std::string out = "\"";
    for (std::size_t i = 0; i < text.size();) {
        unsigned char b = byte_at(text, i);
        std::size_t n = utf8_length(text, i);
        if (b == '"' || b == '\\') {
            out += '\\';
            out += static_cast<char>(b);
        } else if (b < 0x20 || n == 0) {
            append_escaped(out, b);
        } else {
            out.append(text.substr(i, n));
        }
        i += n == 0 ? 1 : n;
    }
    return out + "\"";
}

} // namespace unconf
