#pragma once

#include <cstddef>
#include <cstring>
#include <string_view>

namespace bootfs {

// A text field holds its text up to the first zero byte or up to its full width; a reader never
// looks beyond the field.
template <std::size_t N> std::string_view read_text_field(const char (&field)[N]) {
    const void* zero = std::memchr(field, 0, N);
    return {field, zero ? static_cast<std::size_t>(static_cast<const char*>(zero) - field) : N};
}

// Stores text into a cleared field, cut so that a zero byte always follows it.
template <std::size_t N> void write_text_field(char (&field)[N], std::string_view text) {
    std::size_t n = text.size() < N - 1 ? text.size() : N - 1;
    std::memcpy(field, text.data(), n);
    std::memset(field + n, 0, N - n);
}

} // namespace bootfs
