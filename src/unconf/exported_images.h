#pragma once

// Ties each image payload to the one file it was copied to, so that later entries naming the
// same payload reuse that file. A payload is its (data_off, data_len) pair: an empty payload
// shares its offset with the payload after it, and must neither lend nor borrow a file.

#include <cstdint>
#include <string>

namespace unconf {

struct exported_image {
    bool used = false;
    std::uint32_t data_off = 0;
    std::uint32_t data_len = 0;
    std::string path; // relative to the configuration directory
};

inline constexpr std::size_t max_exported_images = 200;

const exported_image* find_image(std::uint32_t data_off, std::uint32_t data_len);
const exported_image& add_image(std::uint32_t data_off, std::uint32_t data_len,
                                const std::string& path);

} // namespace unconf
