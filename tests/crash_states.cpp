/*
 * Replays a run's intervals one after another and hands a judge the device states that a power cut
 * inside each could leave. For an interval, choices_of turns the writes into units with a few
 * possible outcomes, judge_cuts picks an outcome per unit by enumeration or by seeded draws, and
 * state_of builds the state from that pick. The durable bytes are shared by these steps and
 * advance only once an interval's states have passed, so intervals must come in the order of the
 * run.
 */
#include "crash_states.h"

#include <algorithm>
#include <map>
#include <random>

namespace kt {

namespace {

constexpr std::uint64_t sector = 512;
constexpr std::uint64_t metadata_end = bootfs::data_space_start;

// What one interval may leave: each metadata sector it writes at any of the versions it gave
// the sector, or untouched; each payload write kept or lost.
struct interval_choices {
    std::vector<std::uint64_t> sectors;                           // their indexes
    std::vector<std::vector<std::vector<std::uint8_t>>> versions; // of each sector, in order
    std::vector<const device_write*> data;                        // writes past the metadata

    // Units are numbered with the sectors first and the payload writes after them. A sector
    // written twice has 3 choices: untouched, its first version or its second.
    std::size_t choices(std::size_t unit) const {
        return unit < sectors.size() ? versions[unit].size() + 1 : 2;
    }
    std::size_t units() const { return sectors.size() + data.size(); }
};

// Plays the writes over a copy of the durable metadata, which must be at least metadata_end bytes
// long, and saves each touched sector after each write. Two writes to one sector give a version
// with the first alone and one with both, never the second alone.
interval_choices choices_of(const std::vector<std::uint8_t>& durable, const write_interval& w) {
    interval_choices c;
    std::vector<std::uint8_t> view(durable.begin(), durable.begin() + metadata_end);
    std::map<std::uint64_t, std::size_t> unit_of;
    for (const device_write& d : w) {
        if (d.offset < metadata_end) {
            std::uint64_t end = std::min(d.end(), metadata_end);
            std::copy(d.bytes.begin(),
                      d.bytes.begin() + static_cast<std::ptrdiff_t>(end - d.offset),
                      view.begin() + static_cast<std::ptrdiff_t>(d.offset));
            // Partly written sectors count too: a metadata write of 100 bytes at 1000 ends at 1100
            // and touches sectors 1 and 2, as 1024 is below 1100.
            for (std::uint64_t s = d.offset / sector; s * sector < end; ++s) {
                auto [at, fresh] = unit_of.try_emplace(s, c.sectors.size());
                if (fresh) {
                    c.sectors.push_back(s);
                    c.versions.emplace_back();
                }
                auto first = view.begin() + static_cast<std::ptrdiff_t>(s * sector);
                c.versions[at->second].emplace_back(first, first + sector);
            }
        }
        // Not an else: a write that crosses metadata_end gives both sector versions and a payload
        // unit, and these are chosen independently.
        if (d.end() > metadata_end && !d.bytes.empty()) c.data.push_back(&d);
    }
    return c;
}

// The state of one choice for each unit: 0 leaves it, k > 0 takes its k-th version or write.
cut_state state_of(const std::vector<std::uint8_t>& durable, const interval_choices& c,
                   const std::vector<std::size_t>& choice) {
    std::vector<std::uint8_t> metadata(durable.begin(), durable.begin() + metadata_end);
    for (std::size_t u = 0; u < c.sectors.size(); ++u)
        if (choice[u] != 0) {
            const auto& v = c.versions[u][choice[u] - 1];
            std::copy(v.begin(), v.end(),
                      metadata.begin() + static_cast<std::ptrdiff_t>(c.sectors[u] * sector));
        }
    std::vector<const device_write*> kept;
    for (std::size_t k = 0; k < c.data.size(); ++k)
        if (choice[c.sectors.size() + k] != 0) kept.push_back(c.data[k]);
    // The state keeps a reference to durable and pointers to the writes, so it must not be used
    // after judge_cuts applies the interval.
    return {std::move(metadata), durable, std::move(kept)};
}

std::string described(std::size_t interval, const interval_choices& c,
                      const std::vector<std::size_t>& choice) {
    std::string s = "after barrier " + std::to_string(interval) + ", sectors written:";
    for (std::size_t u = 0; u < c.sectors.size(); ++u)
        if (choice[u] != 0) s += " " + std::to_string(c.sectors[u]);
    s += "; payload writes kept at:";
    for (std::size_t k = 0; k < c.data.size(); ++k)
        if (choice[c.sectors.size() + k] != 0) s += " " + std::to_string(c.data[k]->offset);
    return s;
}

void apply(std::vector<std::uint8_t>& bytes, const write_interval& w) {
    for (const device_write& d : w)
        std::copy(d.bytes.begin(), d.bytes.end(),
                  bytes.begin() + static_cast<std::ptrdiff_t>(d.offset));
}

} // namespace

// Lays the kept writes over the durable bytes in the order they were made, so a later one wins
// where two overlap. A range past the end of the device gives an empty vector.
std::vector<std::uint8_t> cut_state::bytes(std::uint64_t offset, std::uint64_t length) const {
    std::vector<std::uint8_t> out(static_cast<std::size_t>(length));
    if (offset + length > durable_.size()) return {};
    std::copy_n(durable_.begin() + static_cast<std::ptrdiff_t>(offset), length, out.begin());
    for (const device_write* d : kept_) {
        std::uint64_t from = std::max(offset, d->offset), to = std::min(offset + length, d->end());
        for (std::uint64_t i = from; i < to; ++i)
            out[i - offset] = d->bytes[i - d->offset];
    }
    return out;
}

cut_report judge_cuts(const std::vector<std::uint8_t>& before,
                      const std::vector<write_interval>& intervals, const judge& j,
                      const cut_limits& limits) {
    cut_report report;
    std::vector<std::uint8_t> durable = before;
    std::mt19937 rng(limits.seed);
    for (std::size_t k = 0; k < intervals.size(); ++k) {
        const interval_choices c = choices_of(durable, intervals[k]);
        const std::size_t n_sectors = c.sectors.size();
        // Stops multiplying once past the limit, so that many units cannot overflow the total. A
        // result above the limit means only "too many": with 4096, 20 sectors written once stop at
        // 8192.
        auto product = [&](std::size_t from, std::size_t to) {
            std::size_t total = 1;
            for (std::size_t u = from; u < to && total <= limits.exhaustive; ++u)
                total *= c.choices(u);
            return total;
        };
        const std::size_t sector_states = product(0, n_sectors);
        const std::size_t data_states = product(n_sectors, c.units());
        std::vector<std::size_t> choice(c.units(), 0);
        auto judged = [&] {
            ++report.states;
            if (auto wrong = j(state_of(durable, c, choice), k))
                report.failure = *wrong + "\n  " + described(k, c, choice);
            return !report.failure;
        };
        // The units from..to at the n-th of their combinations, counted in mixed radix.
        auto set_combination = [&](std::size_t from, std::size_t to, std::size_t n) {
            // With choices of 3 and 2, n = 5 gives 5 % 3 = 2, then 5 / 3 = 1 and 1 % 2 = 1; n from
            // 0 to 5 meets each pair once.
            for (std::size_t u = from; u < to; ++u) {
                choice[u] = n % c.choices(u);
                n /= c.choices(u);
            }
        };
        auto set_random = [&](std::size_t from, std::size_t to) {
            for (std::size_t u = from; u < to; ++u)
                choice[u] = rng() % c.choices(u);
        };
        auto set_all = [&](std::size_t from, std::size_t to, bool written) {
            for (std::size_t u = from; u < to; ++u)
                choice[u] = written ? c.choices(u) - 1 : 0;
        };
        if (sector_states <= limits.exhaustive) {
            // Every combination of the metadata sectors, each with the payload writes all
            // lost, all kept, and as many seeded mixes as the limits leave room for.
            const std::size_t mixes =
                data_states <= limits.exhaustive / sector_states
                    ? data_states
                    : std::max<std::size_t>(2, limits.sampled / sector_states);
            for (std::size_t n = 0; n < sector_states; ++n) {
                set_combination(0, n_sectors, n);
                // With the default limits and 8 sector states, up to 512 payload states are
                // enumerated whole; 1024 of them give 2000 / 8 = 250 mixes instead: all lost, all
                // kept and 248 drawn.
                for (std::size_t m = 0; m < mixes; ++m) {
                    if (data_states == mixes)
                        set_combination(n_sectors, c.units(), m);
                    else if (m < 2)
                        set_all(n_sectors, c.units(), m == 1);
                    else
                        set_random(n_sectors, c.units());
                    if (!judged()) return report;
                }
            }
        } else {
            // Nothing written, everything written, then a seeded sample of everything.
            for (bool written : {false, true}) {
                set_all(0, c.units(), written);
                if (!judged()) return report;
            }
            for (std::size_t n = 0; n < limits.sampled; ++n) {
                set_random(0, c.units());
                if (!judged()) return report;
            }
        }
        // Past the barrier all of the interval's writes are durable. This must follow the judging,
        // whose states are built over the bytes as they were before.
        apply(durable, intervals[k]);
    }
    return report;
}

} // namespace kt
