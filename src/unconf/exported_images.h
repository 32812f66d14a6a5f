#pragma once

// Ties each image payload to the one file it was copied to, so that later entries naming the
// same payload reuse that file. A payload is its (data_off, data_len) pair: an empty payload
// shares its offset with the payload after it, and must neither lend nor borrow a file.

#include <array>
#include <cstdint>
#include <string>

namespace unconf {

struct exported_image {
    bool used = false;
    std::uint32_t data_off = 0;
    std::uint32_t data_len = 0;
    std::string path; // relative to the configuration directory
};

class exported_images {
  public:
    const exported_image* find_image(std::uint32_t data_off, std::uint32_t data_len) const;
    // Records a payload in the first free row; a full table ends the run.
    const exported_image& add_image(std::uint32_t data_off, std::uint32_t data_len,
                                    const std::string& path);

  private:
    std::array<exported_image, 200> rows_;
};

} // namespace unconf
