#pragma once

#include <array>
#include <cstdint>
#include <string_view>

namespace bootfs {

struct image_type {
    std::string_view conf_var; // the boot.conf key and the stem of an exported file's name
    char type;                 // stored as its character code in bootfs_image::type
    bool optional;             // whether a configuration may omit the image
};

inline constexpr std::array<image_type, 6> image_types{{
    {"linux", 'L', false},
    {"initramfs", 'I', true},
    {"atf", 'A', false},
    {"dtb", 'D', false},
    {"dtb2", '2', true},
    {"splash", 'S', true},
}};

inline constexpr std::uint32_t splash_type = 'S';

// Both lookups take the first row in table order that matches, or none.
inline const image_type* find_type(char letter) {
    for (const image_type& row : image_types)
        if (row.type == letter) return &row;
    return nullptr;
}

inline const image_type* find_conf_var(std::string_view key) {
    for (const image_type& row : image_types)
        if (row.conf_var == key) return &row;
    return nullptr;
}

} // namespace bootfs
