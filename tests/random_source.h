#pragma once

// Random choices that replay: the same seed gives the same choices with every standard
// library, which the library's own distributions do not.

#include <cstdint>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

namespace kt {

class random_source {
  public:
    explicit random_source(std::uint32_t seed) : rng_(seed) {}

    // The bias of a modulo is of no matter here.
    int between(int lo, int hi) {
        return lo + static_cast<int>(rng_() % static_cast<std::uint32_t>(hi - lo + 1));
    }
    bool chance(int percent) { return between(1, 100) <= percent; }

    // Printable text with blanks inside but not at either end, as the compiler keeps it.
    std::string text(int len) {
        std::string s;
        for (int i = 0; i < len; ++i)
            s += static_cast<char>(i > 0 && i + 1 < len && chance(10) ? ' ' : between(0x21, 0x7e));
        return s;
    }

    // A name files/ may hold: 1 to 31 bytes, neither "." nor "..".
    std::string file_name() {
        static const char chars[] =
            "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789._-";
        std::string s;
        do {
            s.clear();
            for (int i = between(1, 31); i > 0; --i)
                s += chars[between(0, sizeof chars - 2)];
        } while (s == "." || s == "..");
        return s;
    }

  private:
    std::mt19937 rng_;
};

// The seeds a property test checks: 1 to `fixed`, or, to explore, KELVO_SEED=N and the
// KELVO_CASES=M seeds from it (default 1).
inline std::vector<std::uint32_t> seeds_to_check(unsigned long fixed) {
    const char* first = std::getenv("KELVO_SEED");
    const char* cases = std::getenv("KELVO_CASES");
    const auto start = first ? static_cast<std::uint32_t>(std::strtoul(first, nullptr, 10)) : 1;
    const unsigned long count = first ? (cases ? std::strtoul(cases, nullptr, 10) : 1) : fixed;
    std::vector<std::uint32_t> seeds;
    for (unsigned long i = 0; i < count; ++i)
        seeds.push_back(start + static_cast<std::uint32_t>(i));
    return seeds;
}

} // namespace kt
