#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <type_traits>

namespace bootfs {

// A 32-bit unsigned integer stored most significant byte first, whatever the host. The only way
// in or out is through the conversion, so a field cannot be used in the wrong byte order.
class ubig32_t {
  public:
    ubig32_t() = default;
    ubig32_t(std::uint32_t v) { store(v); }
    operator std::uint32_t() const { return load(); }

  private:
    void store(std::uint32_t v) {
        bytes_ = {static_cast<std::uint8_t>(v >> 24), static_cast<std::uint8_t>(v >> 16),
                  static_cast<std::uint8_t>(v >> 8), static_cast<std::uint8_t>(v)};
    }
    std::uint32_t load() const {
        return std::uint32_t{bytes_[0]} << 24 | std::uint32_t{bytes_[1]} << 16 |
               std::uint32_t{bytes_[2]} << 8 | std::uint32_t{bytes_[3]};
    }

    std::array<std::uint8_t, 4> bytes_; // left uninitialised so that records stay trivial
};
static_assert(sizeof(ubig32_t) == 4 && alignof(ubig32_t) == 1);
static_assert(std::is_trivial_v<ubig32_t>);

// Little-endian counterparts, for the arm64 kernel Image header.
template <typename T> class ulittle_t {
  public:
    ulittle_t() = default;
    operator T() const {
        T v = 0;
        for (std::size_t i = sizeof(T); i-- > 0;)
            v = static_cast<T>(v << 8 | bytes_[i]);
        return v;
    }

  private:
    std::array<std::uint8_t, sizeof(T)> bytes_;
};
using ulittle32_t = ulittle_t<std::uint32_t>;
using ulittle64_t = ulittle_t<std::uint64_t>;
static_assert(sizeof(ulittle32_t) == 4 && alignof(ulittle32_t) == 1);
static_assert(sizeof(ulittle64_t) == 8 && alignof(ulittle64_t) == 1);

} // namespace bootfs
