/*
 * Plans an update in place by matching payloads with what the card already holds. A named payload
 * that is not empty first tries the ranges its own slot and letter or file name have on the card,
 * then every other named range; what matches nowhere is placed in free space. Once the offsets are
 * settled the blocks are encoded and compared with the card's, which gives the positions to switch
 * and the totals.
 */
#include "update_plan.h"

#include "bootfs/data_space.h"
#include "bootfs/in_place.h"
#include "cli/fail.h"
#include "io_checked.h"

#include <algorithm>
#include <optional>
#include <set>
#include <string>

namespace conf {

namespace {

// Where the new layout names a payload: an image of a slot, or a listed file.
struct reference {
    int slot;    // -1 for a listed file
    char letter; // of an image
    std::string name;
};

std::vector<std::vector<reference>> references(const model& m, const bootfs::positions_plan& pp) {
    // Indexed by source; a list that stays empty marks a payload the new layout does not name.
    std::vector<std::vector<reference>> refs(m.sources.size());
    for (const conf_slot& c : m.confs)
        if (c.used)
            for (const slot_image& image : c.images)
                refs[image.payload->index].push_back({c.index, static_cast<char>(image.type), {}});
    for (const bootfs::position_plan& position : pp.positions)
        for (std::size_t j = 0; j < position.n_files; ++j) {
            const listed_file& f = m.files[position.first_file + j];
            refs[f.payload->index].push_back({-1, 0, f.name});
        }
    return refs;
}

// What the card's marked positions name, by slot and letter and by file name: the first entry
// of each.
class card_index {
  public:
    explicit card_index(const bootfs::partition_map& m) {
        for (const bootfs::position& p : m.positions) {
            for (const bootfs::image_entry& i : p.images)
                images_.try_emplace({p.slot, i.letter}, i.payload);
            for (const bootfs::file_entry& f : p.files)
                files_.try_emplace(f.name, f.payload);
        }
    }
    std::optional<bootfs::payload_ref> find(const reference& r) const {
        if (r.slot < 0) {
            auto f = files_.find(r.name);
            if (f != files_.end()) return f->second;
        } else {
            auto i = images_.find({r.slot, r.letter});
            if (i != images_.end()) return i->second;
        }
        return {};
    }

  private:
    std::map<std::pair<int, char>, bootfs::payload_ref> images_;
    std::map<std::string, bootfs::payload_ref> files_;
};

// Entries may share a range; the set leaves one candidate for it. Start and end become offset and
// length, so 0x100 to 0x180 is offset 0x100, length 0x80.
std::vector<bootfs::payload_ref> distinct_ranges(const bootfs::partition_map& m) {
    std::set<bootfs::payload_ref> ranges;
    for (const bootfs::byte_range& r : bootfs::named_ranges(m))
        ranges.insert(
            {static_cast<std::uint32_t>(r.start), static_cast<std::uint32_t>(r.end - r.start)});
    return {ranges.begin(), ranges.end()}; // by offset, the lowest first
}

[[noreturn]] void fail_no_room(const target& t, std::uint64_t more) {
    cli::fail("ERROR: %s has no room to update in place: %llu more bytes are needed; write it "
              "whole without --update\n",
              t.name.c_str(), static_cast<unsigned long long>(more));
}

} // namespace

bool card_contents::holds(const planned_payload& p, const bootfs::payload_ref& r) {
    // Unequal lengths are settled without reading.
    if (r.data_len != p.length) return false;
    auto key = std::tuple(p.source->index, r.data_off, r.data_len);
    // plan_update may try a range by reference and again as a candidate; the remembered answer
    // spares a second full comparison.
    if (auto known = known_.find(key); known != known_.end()) return known->second;
    os::comparison c =
        os::compare_with_source(card_, r.data_off, p.source->fd, p.skipped, p.length);
    // Both calls end the run, so a failed read is not remembered as a mismatch.
    if (c.source_error != 0) fail_writing(c.source_error);
    if (c.device_error != 0) fail_writing(c.device_error);
    return known_[key] = c.same == p.length;
}

update_plan plan_update(const model& m, plan whole, const card& c, card_contents& contents,
                        const target& t) {
    // The full write's layout gives the positions, and the offsets of the empty payloads, which
    // take no room; kept, they pair up as a full write pairs them.
    update_plan u{std::move(whole), {}, false, 0, 0, 0, 0};
    plan& p = u.layout;
    const auto refs = references(m, p.positions);
    const card_index index(c.map);
    const auto candidates = distinct_ranges(c.map);
    // A range goes to one payload at most. Of two sources with equal bytes, the second needs
    // another matching range or is written anew.
    std::set<bootfs::payload_ref> taken;
    std::vector<std::size_t> to_place;
    for (std::size_t i = 0; i < p.payloads.size(); ++i) {
        planned_payload& pp = p.payloads[i];
        pp.named = !refs[i].empty();
        // Neither case needs a copy or a range; the offset of the full write's layout stays.
        if (!pp.named || pp.length == 0) {
            pp.written = false;
            continue;
        }
        // Changes the payload and the taken set only on a match, so a failed try can be followed
        // by the next range.
        auto take = [&](const bootfs::payload_ref& r) {
            if (taken.count(r) || !contents.holds(pp, r)) return false;
            taken.insert(r);
            pp.offset = r.data_off;
            pp.written = false;
            return true;
        };
        // Its own references come first, so that a payload tends to stay where its entry points
        // and the block need not change. The candidates then catch bytes that now go under another
        // slot or name.
        bool kept = false;
        for (const reference& r : refs[i])
            if (auto range = index.find(r); range && (kept = take(*range))) break;
        for (std::size_t k = 0; !kept && k < candidates.size(); ++k)
            kept = take(candidates[k]);
        if (!kept) to_place.push_back(i);
    }

    std::vector<std::uint64_t> lengths;
    for (std::size_t i : to_place)
        lengths.push_back(p.payloads[i].length);
    // All ranges the card names count as occupied, even those the new layout drops: the old
    // entries must stay readable until their blocks are switched. Kept payloads are covered too,
    // since they lie in such ranges.
    bootfs::placement_failure failure;
    auto placed = bootfs::place_payloads(lengths, bootfs::named_ranges(c.map), &failure);
    // The failure counts within lengths, so to_place maps it back: with payloads 2 and 5 to place,
    // failure 1 means payload 5.
    if (!placed) fail_data_space_limit(p.payloads[to_place[failure.payload]]);
    for (std::size_t k = 0; k < to_place.size(); ++k) {
        planned_payload& pp = p.payloads[to_place[k]];
        pp.offset = placed->offsets[k];
        u.data_end = std::max(u.data_end, pp.end());
    }
    // data_end covers only newly placed payloads and is 0 without any. A device of 1000 bytes and
    // an end of 1200 report 200 more bytes needed.
    if (t.block() && u.data_end > c.size) fail_no_room(t, u.data_end - c.size);

    // Must follow the placement, because the blocks record the payloads' final offsets.
    encode_blocks(m, p);
    // The end counts kept payloads as well, unlike data_end; with no payload bytes it stays at the
    // start of the data space.
    p.end = bootfs::data_space_start;
    for (const planned_payload& pp : p.payloads) {
        if (!pp.named) continue;
        if (pp.length != 0)
            p.end = std::max(p.end, bootfs::next_payload_offset(pp.offset, pp.length));
        u.bytes_total += pp.length;
        if (pp.written) u.bytes_written += pp.length;
    }
    u.order = bootfs::switch_order(c.blocks, p.blocks);
    u.superblock_changes = c.blocks[0] != p.blocks[0];
    // The superblock is not among the positions in order, so it is counted apart: two positions
    // and the superblock make 3.
    u.blocks_changed = static_cast<unsigned>(u.order.size()) + (u.superblock_changes ? 1 : 0);
    return u;
}

} // namespace conf
