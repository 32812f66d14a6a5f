/*
 * Lays out a partition: place_payloads gives each payload an offset in the data space, and
 * assign_positions gives the positions no slot uses to file lists. Payloads are placed in the
 * caller's order, each in the lowest gap that first_fit finds among the occupied ranges and the
 * payloads placed before it. If one does not fit, no placement is returned.
 */
#include "bootfs/placement.h"

#include "bootfs/data_space.h"

#include <algorithm>

namespace bootfs {

namespace {

std::uint64_t aligned_up(std::uint64_t offset) {
    return next_payload_offset(offset, 0);
}

// The lowest aligned offset in the data space where length bytes meet none of the taken ranges,
// which are sorted by offset.
std::uint64_t first_fit(const std::vector<payload_range>& taken, std::uint64_t length) {
    // The offset only moves up, past each range that leaves too small a gap. A payload may end
    // exactly where the next range begins. After the last range there is no upper limit here; the
    // caller checks the result.
    std::uint64_t at = data_space_start;
    for (const payload_range& r : taken) {
        if (r.end() <= at) continue;
        if (at + length <= r.offset) break;
        at = aligned_up(r.end());
    }
    return at;
}

} // namespace

std::optional<placement> place_payloads(std::span<const std::uint64_t> lengths,
                                        std::span<const payload_range> occupied,
                                        placement_failure* failure) {
    std::vector<payload_range> taken;
    for (const payload_range& r : occupied)
        if (!r.empty()) taken.push_back(r);
    auto by_offset = [](const payload_range& a, const payload_range& b) {
        return a.offset < b.offset;
    };
    std::sort(taken.begin(), taken.end(), by_offset);

    placement p;
    p.end = data_space_start;
    // An empty payload gets the offset after the payload before it in the list, not the lowest
    // gap.
    std::uint64_t after_previous = data_space_start;
    std::optional<std::size_t> first_across; // the first payload that ends past the limit
    for (std::size_t i = 0; i < lengths.size(); ++i) {
        std::uint64_t length = lengths[i];
        std::uint64_t offset = length == 0 ? after_previous : first_fit(taken, length);
        if (!payload_fits(offset, length)) {
            bool too_long = length > max_payload_length;
            // A payload that is too long by itself is named. Otherwise the blame goes to the first
            // one that was accepted although it ended past the limit: if payload 2 did and payload
            // 5 no longer fits, 2 is reported.
            if (failure) failure->payload = first_across && !too_long ? *first_across : i;
            return std::nullopt;
        }
        if (!first_across && offset + length > data_space_limit) first_across = i;
        p.offsets.push_back(offset);
        after_previous = next_payload_offset(offset, length);
        p.end = std::max(p.end, after_previous);
        if (length == 0) continue;
        payload_range placed{offset, length};
        // Inserted in order, because first_fit relies on sorted ranges.
        taken.insert(std::upper_bound(taken.begin(), taken.end(), placed, by_offset), placed);
    }
    return p;
}

positions_plan assign_positions(const std::array<bool, n_positions>& slot_used,
                                std::size_t n_files) {
    positions_plan plan;
    std::size_t listed = 0;
    for (std::size_t i = 0; i < slot_used.size(); ++i) {
        position_plan& p = plan.positions[i];
        if (slot_used[i]) {
            p.use = position_use::configuration;
        } else if (listed < n_files) {
            // With position 0 used by a slot and files_per_block + 3 files, position 1 lists the
            // first files_per_block and position 2 the other 3, starting at index files_per_block.
            p = {position_use::file_list, listed,
                 std::min<std::size_t>(files_per_block, n_files - listed)};
            listed += p.n_files;
        }
    }
    plan.unlisted = n_files - listed;
    return plan;
}

} // namespace bootfs
