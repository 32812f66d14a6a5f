#pragma once

// An update grows an image file where new payloads go past its end. Until a block position
// names any of the new bytes, nothing needs them: a run that fails or is interrupted before
// then shortens the file back to the length it found.

#include "os/device.h"

#include <cstdint>

namespace conf {

// From now until keep_length, a failure or an interruption shortens the image file on the
// device back to length where no marked block position names a byte past it.
void shorten_on_failure(os::device& d, std::uint64_t length);

// The run is complete, or another starts: the file keeps the length it has.
void keep_length();

} // namespace conf
