/*
 * Replays an update's planned actions on an in-memory copy of the card and collects the distinct
 * metadata states its block writes can leave, each with the payload content held at that moment.
 * Copies and moves change only the content, while switches and the final superblock go through
 * block writes, which record the states. Actions must come in planned order, since each builds on
 * the ones before.
 */
#include "bootfs/update_resume.h"

#include <algorithm>
#include <set>

namespace bootfs {

namespace {

class states {
  public:
    states(const metadata& before, const card_content& content, std::size_t limit)
        : blocks_(before), content_(content), limit_(limit) {}

    // The metadata now, with the given sectors of `to` over the block at `at`.
    void note(std::size_t block, const block_bytes& to, const std::vector<std::size_t>& sectors,
              unsigned subset) {
        stop_state s{blocks_, content_};
        for (std::size_t k = 0; k < sectors.size(); ++k)
            if (subset >> k & 1)
                std::copy_n(to.begin() + static_cast<std::ptrdiff_t>(sectors[k] * sector_size),
                            sector_size,
                            s.blocks[block].begin() +
                                static_cast<std::ptrdiff_t>(sectors[k] * sector_size));
        // Only the blocks decide whether a state is new, so recurring blocks keep the content of
        // their first occurrence.
        if (out_.size() < limit_ && seen_.insert(s.blocks).second) out_.push_back(std::move(s));
    }

    // A write of `to` over the block, each of its sectors reaching storage or not.
    void write(std::size_t block, const block_bytes& to) {
        const auto sectors = differing_sectors(blocks_[block], to);
        // Subset 0 would leave the block as it was. If sectors 0 and 3 differ, subsets 1, 2 and 3
        // give sector 0 alone, sector 3 alone and both.
        for (unsigned subset = 1; subset < (1u << sectors.size()); ++subset)
            note(block, to, sectors, subset);
        blocks_[block] = to;
    }

    void copy(std::uint64_t to, const held_bytes& what) { content_[to] = what; }
    const held_bytes& at(std::uint64_t offset) const { return content_.at(offset); }

    std::vector<stop_state> take() { return std::move(out_); }

  private:
    metadata blocks_;
    card_content content_;
    std::size_t limit_;
    std::set<metadata> seen_;
    std::vector<stop_state> out_;
};

} // namespace

// Each range starts as its own source, so a later move carries along the offset where the bytes
// first lay.
card_content content_of(const partition_map& card) {
    card_content content;
    for (const payload_range& r : named_ranges(card))
        content[r.offset] = {std::nullopt, r.offset, r.length};
    return content;
}

std::vector<stop_state> stop_states(const metadata& before, const card_content& content,
                                    const std::vector<update_action>& actions,
                                    const block_bytes& superblock,
                                    std::span<const layout_payload> payloads, std::size_t limit) {
    states s(before, content, limit);
    for (const update_action& a : actions) {
        switch (a.what) {
        case update_action::type::copy:
            s.copy(a.offset, {a.payload, 0, payloads[a.payload].length});
            break;
        case update_action::type::move:
            // The source entry stays, as blocks not yet switched may still name it.
            s.copy(a.offset, s.at(*a.moved_from));
            break;
        case update_action::type::barrier:
            break;
        case update_action::type::switch_position: {
            const auto block = static_cast<std::size_t>(a.position->block());
            if (a.how != switch_kind::whole) {
                s.write(block, a.to);
                break;
            }
            // The magic cleared, the block without it (zeros where it becomes empty), the magic.
            block_bytes unmarked = a.from;
            std::fill_n(unmarked.begin(), magic_size, 0);
            s.write(block, unmarked);
            unmarked = a.to;
            std::fill_n(unmarked.begin(), magic_size, 0);
            // Old and new bytes both have a zeroed magic here, so whichever sectors land, the
            // block stays unmarked until the last write.
            s.write(block, unmarked);
            s.write(block, a.to);
            break;
        }
        }
    }
    s.write(0, superblock);
    return s.take();
}

} // namespace bootfs
