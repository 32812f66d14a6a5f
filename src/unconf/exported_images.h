#pragma once

// Ties each image payload to the one file it was copied to, so that later entries naming the
// same payload reuse that file. A payload is its range, offset and length: an empty payload
// shares its offset with the payload after it, and must neither lend nor borrow a file.

#include "bootfs/payload_range.h"
#include "cli/result.h"

#include <array>
#include <cstdint>
#include <string>

namespace unconf {

struct exported_image {
    bool used = false;
    bootfs::payload_range payload;
    std::string path; // relative to the configuration directory
};

class exported_images {
  public:
    const exported_image* find_image(const bootfs::payload_range& payload) const;
    // Records a payload in the first free row; a full table is refused.
    cli::result<const exported_image*> add_image(const bootfs::payload_range& payload,
                                                 const std::string& path);

  private:
    std::array<exported_image, 200> rows_;
};

} // namespace unconf
