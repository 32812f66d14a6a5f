#pragma once

// Which of the 32 block positions is meant. A position has three numbers: its slot (0 to 31,
// the configuration's no=), its block (1 to 32) and its byte offset in the partition. One value
// holds it, made only from a slot or a block that is checked to name a position, so that no
// caller converts between the numbers by hand. Block 0, the superblock, is no position.

#include "layout.h"

#include <array>
#include <compare>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <utility>

namespace bootfs {

class position_no {
  public:
    // None where the number names no position.
    static constexpr std::optional<position_no> of_slot(int slot) {
        if (slot < 0 || slot >= n_positions) return std::nullopt;
        return position_no(slot);
    }
    static constexpr std::optional<position_no> of_block(int block) {
        if (block < 1 || block > n_positions) return std::nullopt;
        return position_no(block - 1);
    }

    constexpr int slot() const { return slot_; }
    constexpr int block() const { return slot_ + 1; }
    constexpr std::uint64_t offset() const {
        return block_size * static_cast<std::uint64_t>(block());
    }
    // Its element in an array of the 32, which is kept in slot order.
    constexpr std::size_t index() const { return static_cast<std::size_t>(slot_); }

    auto operator<=>(const position_no&) const = default;

    friend constexpr std::array<position_no, n_positions> all_positions();

  private:
    explicit constexpr position_no(int slot) : slot_(slot) {}

    template <int... Slots>
    static constexpr std::array<position_no, n_positions>
    of_slots(std::integer_sequence<int, Slots...>) {
        return {position_no(Slots)...};
    }

    int slot_;
};

// The 32 positions in slot order, which is block order too.
constexpr std::array<position_no, n_positions> all_positions() {
    return position_no::of_slots(std::make_integer_sequence<int, n_positions>{});
}

static_assert(sizeof(position_no) == sizeof(int));
static_assert(position_no::of_slot(0)->block() == 1 && position_no::of_block(32)->slot() == 31);
static_assert(!position_no::of_slot(-1) && !position_no::of_slot(32));
static_assert(!position_no::of_block(0) && !position_no::of_block(33));
static_assert(position_no::of_slot(0)->offset() == block_size);
static_assert(position_no::of_slot(31)->offset() + block_size == data_space_start);
static_assert(all_positions()[5] == position_no::of_block(6) && all_positions()[31].slot() == 31);

} // namespace bootfs
