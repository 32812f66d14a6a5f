#pragma once

// The bytes a payload takes in the partition. Offsets and lengths are 64-bit wherever they are
// computed, so that a sum never wraps; an entry stores both in 32-bit fields, and to_stored() is
// the one way there.

#include <compare>
#include <cstdint>
#include <optional>

namespace bootfs {

// Bytes [offset, offset + length) of the partition.
struct payload_range {
    std::uint64_t offset = 0;
    std::uint64_t length = 0;
    constexpr std::uint64_t end() const { return offset + length; }
    constexpr bool empty() const { return length == 0; }
    bool operator==(const payload_range&) const = default;
    auto operator<=>(const payload_range&) const = default;
};

// The bytes [start, end) as a range.
constexpr payload_range range_between(std::uint64_t start, std::uint64_t end) {
    return {start, end - start};
}

// An entry's data_off and data_len.
struct stored_range {
    std::uint32_t data_off = 0;
    std::uint32_t data_len = 0;
};

// A payload must start below 4 GiB and be shorter than 4 GiB, or its entry would carry wrapped
// values.
inline constexpr std::uint64_t data_space_limit = std::uint64_t{1} << 32;
inline constexpr std::uint64_t max_payload_length = data_space_limit - 1;

constexpr bool payload_fits(std::uint64_t offset, std::uint64_t length) {
    return offset < data_space_limit && length <= max_payload_length;
}

// The fields an entry naming the range holds, or none where the range does not fit them.
constexpr std::optional<stored_range> to_stored(const payload_range& r) {
    if (!payload_fits(r.offset, r.length)) return std::nullopt;
    return stored_range{static_cast<std::uint32_t>(r.offset), static_cast<std::uint32_t>(r.length)};
}

constexpr payload_range from_stored(std::uint32_t data_off, std::uint32_t data_len) {
    return {data_off, data_len};
}

// At the ends of the fields: the largest values fit, one more does not, and nothing wraps.
static_assert(to_stored({0xffffffff, 0xffffffff})->data_off == 0xffffffff);
static_assert(to_stored({0xffffffff, 0xffffffff})->data_len == 0xffffffff);
static_assert(!to_stored({data_space_limit, 0}));
static_assert(!to_stored({0, data_space_limit}));
static_assert(!to_stored({data_space_limit + 5, 1}));
static_assert(from_stored(0xffffffff, 0xffffffff).end() == 0x1fffffffe);

} // namespace bootfs
