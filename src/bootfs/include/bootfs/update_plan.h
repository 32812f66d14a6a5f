#pragma once

// An update in place, planned from the card as decoded and the layout a full write would give
// it: which payloads the card holds already, where the others go, which blocks change and in
// what order, and every difference a check names. Nothing the card's entries name is ever given
// to a new payload. The one read the plan needs, whether the card's bytes of a range equal a
// payload's source, is a callback.

#include "in_place.h"
#include "partition_map.h"
#include "update_sequence.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace bootfs {

// A payload of the full write's layout, in registration order.
struct layout_payload {
    std::uint64_t offset = 0;
    std::uint64_t length = 0;
};

struct new_layout {
    const metadata& blocks;                      // as a full write encodes them
    const std::vector<layout_payload>& payloads; // at the full write's offsets
    // For each block position, the payload each of its entries names, in entry order.
    const std::array<std::vector<std::size_t>, n_positions>& entries;
};

// Whether the card's bytes at the range equal the payload's source; asked only of a range as
// long as the payload, and at most once for each pair.
using holds_fn = std::function<bool(std::size_t payload, const payload_range& range)>;

enum class payload_fate {
    unnamed, // no entry names it: an update stores nothing that no later run could find again
    kept,    // the card holds its bytes already
    written,
    moved, // the card held its bytes, and they were copied forward to make room
};

struct update_payload {
    payload_fate fate = payload_fate::unnamed;
    std::uint64_t offset = 0;
    std::uint64_t length = 0;
    std::uint64_t moved_from = 0; // of a moved payload
    std::uint64_t end() const { return offset + length; }
};

enum class difference_kind {
    device_id,             // the superblock names another device
    configuration_added,   // position
    configuration_removed, // position
    name,                  // position
    boot_args,             // position
    image_added,           // position, key
    image_removed,         // position, key
    image_differs,         // position, key, sizes
    file_added,            // file name
    file_removed,          // file name
    file_differs,          // file name, sizes
    superblock,            // its block changes though nothing above differs
    position,              // position: its block changes though nothing above differs
    unmarked,              // position: the card holds an unrecognised block there
};

struct difference {
    difference_kind kind;
    std::optional<position_no> at;  // the configuration's or block's position, if the kind has one
    std::string what;               // the image's configuration key or the file's name, as stored
    std::uint64_t was = 0, now = 0; // the payload's bytes on the card and in the new layout
};

struct update_plan {
    std::vector<update_payload> payloads; // in registration order
    metadata blocks;                      // the new superblock and positions
    // The copies, barriers and position switches, in order; the superblock follows them.
    std::vector<update_action> actions;
    bool superblock_changes = false;
    unsigned blocks_changed = 0;         // of the 33
    unsigned positions_switched = 0;     // the distinct positions the actions switch
    std::uint64_t bytes_written = 0;     // over the distinct payloads written
    std::uint64_t bytes_moved = 0;       // over the payloads copied forward
    std::uint64_t bytes_total = 0;       // over the distinct payloads named
    std::uint64_t data_end = 0;          // the highest end of a copy, or 0
    std::uint64_t end = 0;               // the end of the data space named, a multiple of 512
    sequence_bound bound;                // the figures of the data space it is sure to fit in
    std::vector<difference> differences; // in the order a check prints them
    // For each changed position, its old version where its payloads lie now, if the update wrote
    // over none of them.
    std::array<std::optional<block_bytes>, n_positions> put_back;
    bool nothing_to_write() const { return bytes_written == 0 && blocks_changed == 0; }
};

struct update_failure {
    enum class reason { beyond_4gib, no_room } why = reason::no_room;
    std::size_t payload = 0; // the first payload that would start at or beyond 4 GiB
    sequence_bound bound;    // of the plan that found no room
    // The end of the least data space on which the planner finds a sequence for this card and
    // layout, the card's ranges kept where they are; 0 where it finds none below 4 GiB.
    std::uint64_t least_end = 0;
    // Sequences fit, and a stop of each would leave a card on which the update cannot be
    // planned again.
    bool unresumable = false;
};

// The data space an update may use: up to the end of the card, or, where the card is an
// image file that grows, as far as offsets reach.
struct data_space {
    std::uint64_t end;
    bool grows;
};

// Plans the update of a card (its decoded map and its metadata as read) to the new layout.
// Fails where a copy finds no room in the data space, or would start at or beyond 4 GiB.
std::optional<update_plan> plan_update(const partition_map& card, const metadata& card_blocks,
                                       const new_layout& layout, const holds_fn& holds,
                                       const data_space& space, update_failure* failure);

} // namespace bootfs
