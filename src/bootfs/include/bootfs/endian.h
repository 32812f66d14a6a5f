#pragma once

#include <array>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <type_traits>

namespace bootfs {

// An unsigned integer stored in the given byte order, whatever the host's: the one place where
// a value becomes bytes of a record and back. A value goes in only by the explicit constructor or
// write(), and comes out only by read(), so a field is never taken in the wrong byte order nor
// given a value of another width unawares.
template <typename T, std::endian Order> class endian_int {
    static_assert(std::is_unsigned_v<T> && sizeof(T) >= 4);
    static_assert(Order == std::endian::big || Order == std::endian::little);

  public:
    endian_int() = default;
    constexpr explicit endian_int(T v) { write(v); }

    constexpr T read() const {
        T v = 0;
        for (std::size_t i = sizeof(T); i-- > 0;)
            v = static_cast<T>(v << 8 | T{bytes_[at(i)]});
        return v;
    }

    constexpr void write(T v) {
        for (std::size_t i = 0; i < sizeof(T); ++i, v >>= 8)
            bytes_[at(i)] = static_cast<std::uint8_t>(v & 0xff);
    }

  private:
    // Where the byte of significance i (0 the least) lies.
    static constexpr std::size_t at(std::size_t i) {
        return Order == std::endian::little ? i : sizeof(T) - 1 - i;
    }

    std::array<std::uint8_t, sizeof(T)> bytes_; // left uninitialised so that records stay trivial
};

// The partition's records are big-endian; the arm64 kernel Image header is little-endian.
using ubig32_t = endian_int<std::uint32_t, std::endian::big>;
using ulittle32_t = endian_int<std::uint32_t, std::endian::little>;
using ulittle64_t = endian_int<std::uint64_t, std::endian::little>;

static_assert(sizeof(ubig32_t) == 4 && alignof(ubig32_t) == 1);
static_assert(sizeof(ulittle32_t) == 4 && alignof(ulittle32_t) == 1);
static_assert(sizeof(ulittle64_t) == 8 && alignof(ulittle64_t) == 1);
static_assert(std::is_trivial_v<ubig32_t> && std::is_trivial_v<ulittle64_t>);

// Each order puts the bytes where its name says, and reads back what it wrote.
static_assert(std::bit_cast<std::array<std::uint8_t, 4>>(ubig32_t{0x01020304}) ==
              std::array<std::uint8_t, 4>{1, 2, 3, 4});
static_assert(std::bit_cast<std::array<std::uint8_t, 4>>(ulittle32_t{0x01020304}) ==
              std::array<std::uint8_t, 4>{4, 3, 2, 1});
static_assert(ubig32_t{0xfedcba98}.read() == 0xfedcba98);
static_assert(ulittle64_t{0x0123456789abcdef}.read() == 0x0123456789abcdef);

} // namespace bootfs
