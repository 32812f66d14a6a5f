#include "bootfs/text.h"

#include <cstdint>
#include <cstring>

namespace bootfs {

namespace {

unsigned char byte_at(std::string_view s, std::size_t i) {
    return static_cast<unsigned char>(s[i]);
}

bool is_continuation(std::string_view s, std::size_t i, unsigned char low = 0x80,
                     unsigned char high = 0xbf) {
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

constexpr char hex_digits[] = "0123456789abcdef";

void append_hex(std::string& out, unsigned char byte) {
    out += hex_digits[byte >> 4];
    out += hex_digits[byte & 0xf];
}

// Where the run of ASCII bytes that starts at i ends, eight bytes at a time: names and
// arguments are mostly ASCII, and a partition holds thousands of them.
std::size_t ascii_run_end(std::string_view s, std::size_t i) {
    for (std::uint64_t word; i + sizeof word <= s.size(); i += sizeof word) {
        std::memcpy(&word, s.data() + i, sizeof word);
        if ((word & 0x8080808080808080) != 0) break;
    }
    while (i < s.size() && byte_at(s, i) < 0x80)
        ++i;
    return i;
}

bool is_blank(char c) {
    return c == ' ' || c == '\t';
}

} // namespace

std::string escaped(std::string_view text) {
    std::string shown;
    shown.reserve(text.size());
    std::size_t plain = 0; // where the bytes that are shown as they are begin
    for (std::size_t i = 0; i < text.size(); ++i) {
        unsigned char b = byte_at(text, i);
        bool control = b < 0x20 || b == 0x7f;
        bool c1 = b == 0xc2 && is_continuation(text, i + 1, 0x80, 0x9f);
        if (!control && !c1) continue;
        shown.append(text, plain, i - plain);
        if (control) {
            shown += "\\x";
            append_hex(shown, b);
        } else {
            shown += "\\xc2\\x";
            append_hex(shown, byte_at(text, ++i));
        }
        plain = i + 1;
    }
    shown.append(text, plain);
    return shown;
}

bool valid_utf8(std::string_view text) {
    for (std::size_t i = ascii_run_end(text, 0); i < text.size(); i = ascii_run_end(text, i)) {
        std::size_t n = utf8_length(text, i);
        if (n == 0) return false;
        i += n;
    }
    return true;
}

std::string json_string(std::string_view text) {
    std::string out;
    out.reserve(text.size() + 2);
    out += '"';
    std::size_t plain = 0; // where the bytes that are copied as they are begin
    for (std::size_t i = 0; i < text.size();) {
        unsigned char b = byte_at(text, i);
        std::size_t n = utf8_length(text, i);
        if (b != '"' && b != '\\' && b >= 0x20 && n != 0) {
            i += n;
            continue;
        }
        out.append(text, plain, i - plain);
        if (b == '"' || b == '\\') {
            out += '\\';
            out += static_cast<char>(b);
        } else {
            out += "\\u00";
            append_hex(out, b);
        }
        plain = ++i;
    }
    out.append(text, plain);
    out += '"';
    return out;
}

std::string hex_bytes(std::string_view text) {
    std::string out;
    out.reserve(2 * text.size());
    for (std::size_t i = 0; i < text.size(); ++i)
        append_hex(out, byte_at(text, i));
    return out;
}

std::string_view trimmed_as_read(std::string_view value) {
    while (!value.empty() && is_blank(value.front()))
        value.remove_prefix(1);
    while (!value.empty() && (is_blank(value.back()) || value.back() == '\n'))
        value.remove_suffix(1);
    return value;
}

bool is_plain_file_name(std::string_view name) {
    return !name.empty() && name != "." && name != ".." && name.find('/') == std::string_view::npos;
}

} // namespace bootfs
