#pragma once

// The order of an update in place: payload copies into free space, barriers, and block
// positions switched one at a time, so that at every stop each marked position names bytes
// equal to its old or its new version, and some configuration stays marked. Every payload can
// move: one that a source holds is copied from it again, one that only the card holds is copied
// from the card itself. A range is given to a copy only after the barrier that made its release
// durable.
//
// The planner tries a fixed family of candidates, each an order of switches with a way of
// placing the copies, and takes the first in its order of preference that fits the data space.
// No candidate depends on where the data space ends: each gives a sequence and the highest end
// it reaches, and the sequence fits any data space that reaches that far. So more room never
// refuses an update that less room takes, and the least end over the family is exactly the
// least data space at which the planner finds a sequence.

#include "layout.h"
#include "position_no.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace bootfs {

// What an update stores once and names from its entries: a payload of the new layout (its
// source can be copied) or a range only the card's old entries name.
struct sequence_item {
    std::uint64_t length = 0;
    std::optional<std::size_t> payload;   // of the new layout
    std::optional<std::uint64_t> on_card; // where the card holds it already
};

inline constexpr std::size_t no_item = static_cast<std::size_t>(-1); // an empty payload

// An entry's data_off field: its offset in the block, and the item it names.
struct entry_field {
    std::size_t at;
    std::size_t item;
};

// A version of a block position: its bytes, and the items its entries name. Its bytes with
// each field set to its item's offset are what the position holds.
struct position_version {
    block_bytes block{};
    std::vector<entry_field> fields;
    std::vector<std::pair<std::string, std::size_t>> files; // of a file list: name and item
};

// How a position is switched, the smallest way that leaves it old or new at every cut.
enum class switch_kind {
    one_sector, // the blocks differ within one sector: it is written in one call
    sectors,    // only ranges move, old and copy both intact: each sector in one call
    whole,      // the magic cleared, the block without it, then the magic, each flushed
};

struct update_action {
    // copy: a payload from its source; move: a range of the card to another, read back after the
    // barrier that follows it and compared with the range it came from, before anything names it.
    enum class type { copy, move, barrier, switch_position } what = type::barrier;
    std::size_t payload = 0;                 // copy: the new layout's payload
    std::uint64_t offset = 0;                // copy, move: where it goes
    std::optional<std::uint64_t> moved_from; // copy: a relocation, of the range there; move: always
    std::uint64_t length = 0;                // move: the bytes of the range
    std::optional<position_no> position;     // switch
    block_bytes from{}, to{};                // switch
    switch_kind how = switch_kind::whole;    // switch
};

// The sectors in which two blocks differ.
std::vector<std::size_t> differing_sectors(const block_bytes& a, const block_bytes& b);

struct sequence_input {
    std::vector<sequence_item> items;
    std::array<position_version, n_positions> before, after;
    std::uint64_t space_end; // where the data space ends
};

struct update_sequence {
    std::vector<update_action> actions;
    std::vector<std::uint64_t> offsets;          // each item's, at the end
    std::vector<bool> written;                   // each item: copied from its source
    std::vector<bool> moved;                     // each item: moved from where the card held it
    std::array<block_bytes, n_positions> blocks; // the positions at the end
    std::uint64_t data_end = 0;                  // the highest end of a copy, or 0
    // Each changed position's old version at the ranges where its items now lie, where none
    // of them was written over.
    std::array<std::optional<block_bytes>, n_positions> put_back;
};

// The figures of the bound the planner is sure to meet on a card whose free space lies in one
// range: the peak live footprint over the stops of its order of switches and the largest live
// footprint (a range only the card holds among them), each rounded up to 512.
struct sequence_bound {
    std::uint64_t peak = 0;
    std::uint64_t largest = 0;
    std::uint64_t needed() const { return largest == 0 ? peak : peak + 2 * largest - 512; }
};

// What the planner found where no candidate fits the data space: the least end that one reaches
// (0 where none reaches any), and the payload that found no room in the last tried; or that
// candidates fit and the check turned each of them down.
struct sequence_shortfall {
    std::uint64_t least_end = 0;
    std::size_t payload = 0;
    bool turned_down = false;
};

// Whether a sequence may be taken.
using sequence_check = std::function<bool(const update_sequence&)>;

// Plans the copies and switches: of the candidates that fit before space_end, the best that the
// check, where given, takes. Fails where none does.
std::optional<update_sequence> plan_sequence(const sequence_input& in, sequence_bound* bound,
                                             sequence_shortfall* shortfall,
                                             const sequence_check& check = {});

// The block of a version with each field set to its item's offset.
block_bytes block_at(const position_version& v, const std::vector<std::uint64_t>& offsets);

} // namespace bootfs
