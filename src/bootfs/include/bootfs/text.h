#pragma once

// The rules for text: how a partition's bytes, or a configuration's, are shown to people and to
// JSON readers, and which names an export can hand back to the compiler.

#include <string>
#include <string_view>

namespace bootfs {

// Text as a message or a listing may show it on a terminal: bytes 0x00 to 0x1f and 0x7f
// become \xNN, and the UTF-8 forms of the C1 controls U+0080 to U+009F (which steer a terminal
// as their 7-bit forms do) become \xc2\xNN. Every other byte stays as it is.
std::string escaped(std::string_view text);

// Whether the bytes are well-formed UTF-8: no overlong forms, surrogates or code points above
// U+10FFFF.
bool valid_utf8(std::string_view text);

// The text as a JSON string, quotes included. Quotes, backslashes and control characters are
// escaped; so is each byte outside a well-formed UTF-8 sequence, as \u00XX, which keeps the
// document valid whatever the bytes are but cannot be told from the character U+00XX: such text
// carries its bytes beside it (hex_bytes).
std::string json_string(std::string_view text);

// Every byte as two lower-case hexadecimal digits.
std::string hex_bytes(std::string_view text);

// What the compiler keeps of a value: it drops the blanks (spaces and tabs) that begin it and
// the blanks and line feeds that end it.
std::string_view trimmed_as_read(std::string_view value);

// A file list name that an export can create inside files/: one path component, neither "."
// nor "..".
bool is_plain_file_name(std::string_view name);

} // namespace bootfs
