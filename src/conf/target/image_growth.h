#pragma once

// An update grows an image file where new payloads go past its end. Until a block position
// names any of the new bytes, nothing needs them: a run that fails or is interrupted before
// then shortens the file back to the length it found.

#include "os/device.h"

#include <cstdint>

namespace conf {

// Held by the target of an update of an image file: unless kept, its end shortens the file on
// the device back to the length found, where no marked block position names a byte past it.
class image_growth {
  public:
    image_growth() = default; // of no image file: nothing to shorten
    image_growth(os::device& d, std::uint64_t length) : device_(&d), found_length_(length) {}
    image_growth(image_growth&& other) noexcept { *this = std::move(other); }
    image_growth& operator=(image_growth&& other) noexcept;
    image_growth(const image_growth&) = delete;
    image_growth& operator=(const image_growth&) = delete;
    ~image_growth();

    // The run is complete: the file keeps the length it has.
    void keep() { device_ = nullptr; }

  private:
    os::device* device_ = nullptr;
    std::uint64_t found_length_ = 0;
};

} // namespace conf
