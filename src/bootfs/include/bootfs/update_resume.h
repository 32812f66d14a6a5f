#pragma once

// The states a stop can leave while an update is carried out: cards from which the next run
// with the same configuration plans the rest. Each is the superblock and the 32 positions as
// storage holds them at a stop, and what the ranges they name hold.

#include "in_place.h"
#include "update_plan.h"

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <vector>

namespace bootfs {

// The bytes at a range of the data space: a payload's of the new layout, or those the card held
// at a range before the update (copied since, where they lie elsewhere).
struct held_bytes {
    std::optional<std::size_t> payload;
    std::uint64_t card_offset = 0;
    std::uint64_t length = 0;
};

using card_content = std::map<std::uint64_t, held_bytes>; // by offset

// What the named ranges of a card hold before an update: each its own bytes.
card_content content_of(const partition_map& card);

struct stop_state {
    metadata blocks;
    card_content content;
};

// Every distinct metadata a stop can leave while the update's actions are carried out in the
// order of update_steps, and its superblock written where it changes: at each barrier; within a
// switch one sector at a time, any of the sectors it writes; the magic cleared and the block
// without it, in any of its sectors. Each state comes once; at most limit of them.
std::vector<stop_state> stop_states(const metadata& before, const card_content& content,
                                    const std::vector<update_action>& actions,
                                    const block_bytes& superblock,
                                    std::span<const layout_payload> payloads, std::size_t limit);

} // namespace bootfs
