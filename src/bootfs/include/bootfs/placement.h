#pragma once

// Where a compile puts things: each payload in the data space, and each configuration and
// file list in the 32 block positions.

#include "layout.h"
#include "payload_range.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace bootfs {

struct placement {
    std::vector<std::uint64_t> offsets; // one for each payload, in the order given
    std::uint64_t end = 0; // the highest end of a payload placed, raised to a multiple of 512
};

struct placement_failure {
    // The payload that takes the data space past 4 GiB: one that is 4 GiB long or longer, else
    // the first whose bytes run past 4 GiB, which pushes those after it beyond the limit, else
    // the first that would start at or beyond 4 GiB.
    std::size_t payload;
};

// Places payloads of the given lengths in the order given, each at the lowest multiple of 512
// from the data space's start where it overlaps neither an occupied range nor a payload placed
// before it. An empty payload takes no room and is given the end of the payload placed before
// it (the data space's start for the first). With nothing occupied, each payload follows the one
// before, as a full write lays them. Fails at the first payload that would start at or beyond
// 4 GiB or is 4 GiB long or longer.
std::optional<placement> place_payloads(std::span<const std::uint64_t> lengths,
                                        std::span<const payload_range> occupied,
                                        placement_failure* failure = nullptr);

enum class position_use { empty, configuration, file_list };

struct position_plan {
    position_use use = position_use::empty;
    std::size_t first_file = 0; // of a file list: the index of its first file
    std::size_t n_files = 0;    // of a file list: how many it lists, at most 51
};

struct positions_plan {
    std::array<position_plan, n_positions> positions;
    std::size_t unlisted = 0; // the files that found no free position
};

// Each used slot takes its own position; the files fill the free positions in ascending order,
// 51 to a block, in the order given.
positions_plan assign_positions(const std::array<bool, n_positions>& slot_used,
                                std::size_t n_files);

} // namespace bootfs
