#pragma once

// data_off and data_len are 32-bit: a payload must start below 4 GiB and be shorter than 4 GiB,
// or its entries would carry wrapped values.

#include "model.h"

#include <cstdint>

namespace conf {

inline constexpr std::uint64_t data_space_limit = std::uint64_t{1} << 32;
inline constexpr std::uint64_t max_payload_length = data_space_limit - 1;

[[noreturn]] void fail_data_space_limit(const char* path);

// Decides the limit from the payload files' sizes before the target is opened, for the
// payloads up to the first one whose size is not known in advance (not a regular file).
void check_data_space_limit(const model& m);

} // namespace conf
