#pragma once

// The layout of the data space, decided from the payload files' sizes before the target is
// opened: what the 4 GiB limit, the device's size and the image file's length are checked
// against. The writer then copies and records what it really copied; where a file changed in
// between, what was copied counts.

#include "model.h"

#include <cstdint>

namespace conf {

struct plan {
    std::uint64_t end; // the data cursor after the last payload: a multiple of 512
};

// Ends the run when a payload would start at or beyond 4 GiB or be 4 GiB long or longer.
plan plan_data_space(const model& m);

[[noreturn]] void fail_data_space_limit(const char* path);

} // namespace conf
