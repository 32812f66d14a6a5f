#include "bootfs/update_sequence.h"

#include "bootfs/data_space.h"
#include "bootfs/in_place.h"
#include "bootfs/placement.h"

#include <algorithm>
#include <map>
#include <set>

namespace bootfs {

namespace {

std::uint64_t footprint(std::uint64_t length) {
    return next_payload_offset(0, length);
}

std::uint64_t aligned_up(std::uint64_t offset) {
    return next_payload_offset(offset, 0);
}

using file_id = std::pair<std::string, std::size_t>;

// The items that the new versions name. Each is live from the moment the card holds it, since a
// position switched later names it where it lies, even while no position names it now.
std::vector<bool> named_after(const sequence_input& in) {
    std::vector<bool> named(in.items.size(), false);
    for (const position_version& v : in.after)
        for (const entry_field& f : v.fields)
            named[f.item] = true;
    return named;
}

bool lists(const position_version& v, const file_id& f) {
    return std::find(v.files.begin(), v.files.end(), f) != v.files.end();
}

// The order in which the positions switch, decided from what each names, not from where: a
// position whose new items are all on the card goes first, and every other in the order that
// frees the most room early, as long as each file it drops stays listed by another position.
// Where a cycle of file lists leaves no such order, one list is copied into a position that is
// free in both layouts first.
class stager {
  public:
    struct step {
        position_no position;
        position_version to;
    };

    explicit stager(const sequence_input& in)
        : in_(in), cur_(in.before), named_after_(named_after(in)) {
        written_.resize(in.items.size());
        for (std::size_t i = 0; i < in.items.size(); ++i)
            written_[i] = in.items[i].on_card.has_value();
        for (const position_version& v : in.after)
            for (const file_id& f : v.files)
                listed_after_.insert(f);
    }

    std::vector<step> run(sequence_bound& bound) {
        std::map<position_no, position_version> targets;
        for (position_no no : all_positions())
            if (changes(no)) targets.emplace(no, in_.after[no.index()]);
        for (const sequence_item& item : in_.items)
            bound.largest = std::max(bound.largest, footprint(item.length));
        bound.peak = live_footprint({});
        std::vector<step> steps;
        bool copies_made = false;
        while (!targets.empty()) {
            std::optional<position_no> best;
            std::pair<bool, std::int64_t> best_key{};
            for (const auto& [no, to] : targets) {
                if (!drops_only_what_stays_listed(no, to)) continue;
                auto key = std::pair(needed_bytes(to) != 0,
                                     static_cast<std::int64_t>(needed_bytes(to)) -
                                         static_cast<std::int64_t>(released_bytes(no, to)));
                if (!best || key < best_key) best = no, best_key = key;
            }
            if (!best) {
                position_no blocked = targets.begin()->first;
                if (std::optional<position_no> spare = free_position(targets)) {
                    steps.push_back({*spare, cur_[blocked.index()]});
                    cur_[spare->index()] = steps.back().to;
                    targets.emplace(*spare, position_version{});
                    continue;
                }
                best = blocked; // no order keeps every file listed; the lowest goes first
            }
            const position_version to = targets[*best];
            std::set<std::size_t> needed = needed_items(to);
            bound.peak = std::max(bound.peak, live_footprint(needed));
            if (!needed.empty() && !copies_made) bound.pinned = pinned_now(), copies_made = true;
            for (std::size_t i : needed)
                written_[i] = true;
            cur_[best->index()] = to;
            targets.erase(*best);
            steps.push_back({*best, to});
        }
        bound.peak = std::max(bound.peak, live_footprint({}));
        return steps;
    }

  private:
    // A position changes unless its new version names only what the card holds, where its
    // old version names it, with the same bytes around.
    bool changes(position_no no) const {
        const position_version& to = in_.after[no.index()];
        std::vector<std::uint64_t> offsets(in_.items.size(), 0);
        for (std::size_t i = 0; i < in_.items.size(); ++i)
            offsets[i] = in_.items[i].on_card.value_or(0);
        for (const entry_field& f : to.fields)
            if (!in_.items[f.item].on_card) return true;
        return block_at(to, offsets) != in_.before[no.index()].block;
    }

    std::set<std::size_t> needed_items(const position_version& to) const {
        std::set<std::size_t> needed;
        for (const entry_field& f : to.fields)
            if (!written_[f.item]) needed.insert(f.item);
        return needed;
    }

    std::uint64_t needed_bytes(const position_version& to) const {
        std::uint64_t n = 0;
        for (std::size_t i : needed_items(to))
            n += footprint(in_.items[i].length);
        return n;
    }

    std::set<std::size_t> named_by_others(position_no no) const {
        std::set<std::size_t> named;
        for (position_no q : all_positions())
            if (q != no)
                for (const entry_field& f : cur_[q.index()].fields)
                    named.insert(f.item);
        return named;
    }

    std::uint64_t released_bytes(position_no no, const position_version& to) const {
        const std::set<std::size_t> others = named_by_others(no);
        std::set<std::size_t> kept;
        for (const entry_field& f : to.fields)
            kept.insert(f.item);
        std::set<std::size_t> released;
        for (const entry_field& f : cur_[no.index()].fields)
            if (!others.count(f.item) && !kept.count(f.item)) released.insert(f.item);
        std::uint64_t n = 0;
        for (std::size_t i : released)
            n += footprint(in_.items[i].length);
        return n;
    }

    // The footprint of what the positions name now, of what the card holds for a position
    // switched later, and of the items about to be written.
    std::uint64_t live_footprint(const std::set<std::size_t>& extra) const {
        std::set<std::size_t> live = extra;
        for (std::size_t i = 0; i < in_.items.size(); ++i)
            if (written_[i] && named_after_[i]) live.insert(i);
        for (const position_version& v : cur_)
            for (const entry_field& f : v.fields)
                live.insert(f.item);
        std::uint64_t n = 0;
        for (std::size_t i : live)
            n += footprint(in_.items[i].length);
        return n;
    }

    // The ranges named now that only the card's old entries name.
    std::uint64_t pinned_now() const {
        std::set<std::size_t> pinned;
        for (const position_version& v : cur_)
            for (const entry_field& f : v.fields)
                if (!in_.items[f.item].payload) pinned.insert(f.item);
        return pinned.size();
    }

    bool drops_only_what_stays_listed(position_no no, const position_version& to) const {
        for (const file_id& f : cur_[no.index()].files) {
            if (!listed_after_.count(f) || lists(to, f)) continue;
            bool elsewhere = false;
            for (position_no q : all_positions())
                elsewhere = elsewhere || (q != no && lists(cur_[q.index()], f));
            if (!elsewhere) return false;
        }
        return true;
    }

    std::optional<position_no>
    free_position(const std::map<position_no, position_version>& targets) const {
        for (position_no q : all_positions()) {
            const std::size_t i = q.index();
            if (!targets.count(q) && in_.before[i].block == block_bytes{} &&
                in_.after[i].block == block_bytes{} && cur_[i].block == block_bytes{})
                return q;
        }
        return std::nullopt;
    }

    const sequence_input& in_;
    std::array<position_version, n_positions> cur_;
    std::vector<bool> written_;
    std::vector<bool> named_after_;
    std::set<file_id> listed_after_;
};

// Carries the steps out over the data space: where each copy goes, the relocations that keep
// free space in one piece, and the barriers and switches.
class placer {
  public:
    explicit placer(const sequence_input& in)
        : in_(in), state_(in.before), named_after_(named_after(in)) {
        const std::size_t n = in.items.size();
        s_.offsets.assign(n, 0);
        s_.written.assign(n, false);
        s_.moved.assign(n, false);
        placed_.assign(n, false);
        for (std::size_t i = 0; i < n; ++i)
            if (in.items[i].on_card) {
                s_.offsets[i] = *in.items[i].on_card;
                placed_[i] = true;
            }
        for (std::size_t p = 0; p < state_.size(); ++p) {
            s_.blocks[p] = in.before[p].block;
            for (const entry_field& f : in.before[p].fields)
                named_[p].emplace_back(f.item, s_.offsets[f.item]);
        }
        head_ = start_of_largest_gap();
        for (const sequence_item& i : in.items)
            largest_ = std::max(largest_, footprint(i.length));
    }

    std::optional<update_sequence> run(const std::vector<stager::step>& steps,
                                       std::size_t* failed_payload) {
        for (const stager::step& st : steps) {
            for (const entry_field& f : st.to.fields)
                if (!placed_[f.item] && !place(f.item)) {
                    if (failed_payload) *failed_payload = *in_.items[f.item].payload;
                    return std::nullopt;
                }
            barrier();
            switch_to(st.position, st.to, false);
        }
        put_back();
        return std::move(s_);
    }

  private:
    std::uint64_t length(std::size_t item) const { return in_.items[item].length; }

    // A range that a state reachable from here could name, and whether the update can move
    // it: it can, unless only the card's old entries name it (no source holds its bytes).
    struct live_range {
        payload_range range;
        bool pinned;
    };

    // What the positions hold, and what the card holds for the new versions, copies not yet
    // named among them; by offset.
    std::vector<live_range> live_ranges() const {
        std::vector<live_range> taken;
        auto add = [&](std::size_t item, std::uint64_t at) {
            if (length(item) != 0)
                taken.push_back({{at, length(item)}, !in_.items[item].payload.has_value()});
        };
        for (std::size_t p = 0; p < state_.size(); ++p)
            for (const auto& [item, at] : named_[p])
                add(item, at);
        for (std::size_t item = 0; item < placed_.size(); ++item)
            if (placed_[item] && named_after_[item]) add(item, s_.offsets[item]);
        std::sort(taken.begin(), taken.end(), [](const live_range& a, const live_range& b) {
            return a.range.offset < b.range.offset;
        });
        return taken;
    }

    std::vector<payload_range> free_ranges() const {
        std::vector<payload_range> free;
        std::uint64_t at = data_space_start;
        for (const live_range& r : live_ranges()) {
            if (r.range.offset > at) free.push_back(range_between(at, r.range.offset));
            at = std::max(at, aligned_up(r.range.end()));
        }
        if (at < in_.space_end) free.push_back(range_between(at, in_.space_end));
        return free;
    }

    // Where the ring's head starts: at the largest free range, the range at the data space's end
    // and the one at its start taken as one.
    std::uint64_t start_of_largest_gap() const {
        const auto free = free_ranges();
        if (free.empty()) return data_space_start;
        // The gap at the end and the one at the start are one, around the ring.
        std::uint64_t best = 0, at = free.front().offset;
        for (const payload_range& r : free) {
            std::uint64_t size = r.length;
            if (r.end() == in_.space_end && free.front().offset == data_space_start &&
                &r != &free.front())
                size += free.front().length;
            if (size > best) best = size, at = r.offset;
        }
        return at;
    }

    // The free space from the head on, around the ring and over the ranges that cannot move, up
    // to the first payload that can: the tail.
    struct arc {
        std::vector<payload_range> pieces; // in ring order from the head
        std::optional<std::uint64_t> tail;
        std::uint64_t size = 0;
        // Free bytes outside the arc that end where a copy cannot run on (at the data space's
        // end or at a range that cannot move), each counted up to one largest payload less a
        // sector: the most that a copy placed past them can have left there.
        std::uint64_t stranded = 0;
        std::uint64_t holes = 0; // the other free bytes outside the arc
    };

    arc free_arc() {
        if (head_ >= in_.space_end) head_ = data_space_start;
        const auto free = free_ranges();
        const auto live = live_ranges();
        // Both are in the order of their offsets: the range that holds a byte is the last one
        // that starts at or before it.
        auto free_at = [&](std::uint64_t at) -> const payload_range* {
            auto r = std::upper_bound(
                free.begin(), free.end(), at,
                [](std::uint64_t x, const payload_range& y) { return x < y.offset; });
            return r != free.begin() && at < std::prev(r)->end() ? &*std::prev(r) : nullptr;
        };
        auto live_at = [&](std::uint64_t at) -> const live_range* {
            auto r = std::upper_bound(
                live.begin(), live.end(), at,
                [](std::uint64_t x, const live_range& y) { return x < y.range.offset; });
            return r != live.begin() && at < std::prev(r)->range.end() ? &*std::prev(r) : nullptr;
        };
        // Live data that can move at the head: the free space in front of it is holes, and the
        // largest becomes the head of the ring.
        if (!free_at(head_) && !(live_at(head_) && live_at(head_)->pinned))
            head_ = start_of_largest_gap();
        arc a;
        std::uint64_t at = head_;
        for (std::size_t n = 0; n <= free.size() + live.size() + 1; ++n) {
            if (at >= in_.space_end) at = data_space_start;
            if (const payload_range* r = free_at(at)) {
                if (n != 0 && r->offset <= head_ && head_ < r->end()) {
                    // Around the ring to the head's own range: what lies before the head.
                    if (at < head_) a.pieces.push_back(range_between(at, head_));
                    break;
                }
                if (overlaps(a, *r)) break; // around the ring from a head that cannot move
                a.pieces.push_back(range_between(at, r->end()));
                at = r->end();
            } else if (const live_range* l = live_at(at); l && l->pinned) {
                at = aligned_up(l->range.end());
            } else {
                if (l) a.tail = l->range.offset;
                break;
            }
        }
        const std::uint64_t strand_cap = largest_ ? largest_ - sector_size : 0;
        for (const payload_range& r : a.pieces)
            a.size += r.length;
        for (const payload_range& r : free) {
            if (overlaps(a, r)) continue;
            const live_range* next = live_at(r.end());
            const bool at_a_stop = r.end() == in_.space_end || (next && next->pinned);
            const std::uint64_t stranded = at_a_stop ? std::min(r.length, strand_cap) : 0;
            a.stranded += stranded;
            a.holes += r.length - stranded;
        }
        return a;
    }

    static bool overlaps(const arc& a, const payload_range& r) {
        return std::any_of(a.pieces.begin(), a.pieces.end(), [&](const payload_range& q) {
            return r.end() > q.offset && r.offset < q.end();
        });
    }

    static bool fits(const std::optional<payload_range>& r, std::uint64_t n) {
        return r && r->offset + n <= r->end() && payload_fits(r->offset, n);
    }

    // The first piece of the arc from the head that holds n bytes: the pieces before it are
    // left behind.
    static std::optional<std::uint64_t> room_in_arc(const arc& a, std::uint64_t n) {
        for (const payload_range& r : a.pieces)
            if (fits(r, n)) return r.offset;
        return std::nullopt;
    }

    // The ranges that cannot move and are named now.
    std::uint64_t pinned_count() const {
        std::set<std::size_t> pinned;
        for (const auto& v : named_)
            for (const auto& [item, at] : v)
                if (!in_.items[item].payload && length(item) != 0) pinned.insert(item);
        return pinned.size();
    }

    // Places an item at the head of the ring. The arc and the bytes stranded before the stops
    // of the ring are kept at least the item and a reserve of two largest payloads less a
    // sector, and one largest payload less a sector for each range that cannot move: so that
    // one piece of the arc always holds the payload at the tail, which can then be moved and
    // the arc grow (docs/design.md gives the argument).
    bool place(std::size_t item) {
        const std::uint64_t n = length(item);
        for (std::size_t tries = 0; tries <= 4 * in_.items.size() + 4; ++tries) {
            const std::uint64_t reserve =
                largest_ ? 2 * largest_ - sector_size + pinned_count() * (largest_ - sector_size)
                         : 0;
            arc a = free_arc();
            if (a.holes == 0 || a.size + a.stranded >= footprint(n) + reserve)
                if (auto at = room_in_arc(a, n)) return copy(item, *at, std::nullopt), true;
            if (a.tail && relocate(*a.tail, a)) continue;
            // Where the payload at the tail cannot move, the arc takes the payload if it can;
            // else a free range behind the tail grows by the moves of what follows it; else
            // the largest free range starts the ring again.
            if (auto at = room_in_arc(a, n)) return copy(item, *at, std::nullopt), true;
            if (grow_a_hole(a)) continue;
            std::uint64_t largest = start_of_largest_gap();
            if (largest == head_) break;
            head_ = largest;
        }
        // Free space in pieces that the moves cannot join: the lowest piece that holds it.
        for (const payload_range& r : free_ranges())
            if (fits(r, n)) return copy(item, r.offset, std::nullopt), true;
        return false;
    }

    void copy(std::size_t item, std::uint64_t at, std::optional<std::uint64_t> from) {
        update_action a;
        a.what = update_action::type::copy;
        a.payload = *in_.items[item].payload;
        a.offset = at;
        a.moved_from = from;
        s_.actions.push_back(a);
        s_.offsets[item] = at;
        placed_[item] = true;
        s_.data_end = std::max(s_.data_end, at + length(item));
        copies_.push_back({item, {at, length(item)}});
        if (!from) s_.written[item] = true;
        head_ = next_payload_offset(at, length(item));
        barrier_due_ = true;
    }

    // The free ranges outside the arc, the largest first, each grown by moving the payload that
    // follows it into the arc: the first move that can be made.
    bool grow_a_hole(const arc& a) {
        auto holes = free_ranges();
        std::sort(holes.begin(), holes.end(), [](const payload_range& x, const payload_range& y) {
            return x.length > y.length;
        });
        for (const payload_range& r : holes)
            if (!overlaps(a, r) && relocate(r.end(), a)) return true;
        return false;
    }

    // Copies the live payload that starts at `at` forward to the head of the arc; once its
    // positions name the copy, its old range joins the free bytes around it.
    bool relocate(std::uint64_t at_start, const arc& a) {
        std::optional<std::size_t> item;
        for (std::size_t p = 0; p < state_.size() && !item; ++p)
            for (const auto& [i, at] : named_[p])
                if (at == at_start && length(i) != 0) item = i;
        for (std::size_t i = 0; i < placed_.size() && !item; ++i)
            if (placed_[i] && named_after_[i] && s_.offsets[i] == at_start && length(i) != 0)
                item = i;
        if (!item || !in_.items[*item].payload) return false;
        const std::uint64_t from = s_.offsets[*item];
        auto to = room_in_arc(a, length(*item));
        if (!to) return false;
        copy(*item, *to, from);
        s_.moved[*item] = !s_.written[*item];
        barrier();
        for (position_no no : all_positions()) {
            bool names = false;
            for (const auto& [i, at] : named_[no.index()])
                names = names || (i == *item && at == from);
            if (names) switch_to(no, state_[no.index()], true);
        }
        return true;
    }

    void barrier() {
        if (!barrier_due_) return;
        s_.actions.push_back({});
        barrier_due_ = false;
    }

    void switch_to(position_no no, const position_version& v, bool ranges_only) {
        const std::size_t p = no.index();
        const block_bytes to = block_at(v, s_.offsets);
        state_[p] = v;
        named_[p].clear();
        for (const entry_field& f : v.fields) {
            named_[p].emplace_back(f.item, s_.offsets[f.item]);
        }
        const auto sectors = differing_sectors(s_.blocks[p], to);
        if (sectors.empty()) return;
        update_action a;
        a.what = update_action::type::switch_position;
        a.position = no;
        a.from = s_.blocks[p];
        a.to = to;
        a.how = sectors.size() == 1 ? switch_kind::one_sector
                : ranges_only       ? switch_kind::sectors
                                    : switch_kind::whole;
        s_.actions.push_back(a);
        s_.blocks[p] = to;
    }

    // A changed position's old version, where the update wrote over none of its ranges but
    // its own items' copies.
    void put_back() {
        for (std::size_t p = 0; p < state_.size(); ++p) {
            const position_version& old = in_.before[p];
            if (s_.blocks[p] == old.block) continue;
            bool intact = true;
            for (const entry_field& f : old.fields) {
                const std::uint64_t at = s_.offsets[f.item], end = at + length(f.item);
                for (const auto& [item, w] : copies_)
                    intact = intact && (item == f.item || w.end() <= at || end <= w.offset);
            }
            if (intact) s_.put_back[p] = block_at(old, s_.offsets);
        }
    }

    const sequence_input& in_;
    std::array<position_version, n_positions> state_;
    std::array<std::vector<std::pair<std::size_t, std::uint64_t>>, n_positions> named_;
    std::vector<bool> named_after_;
    std::vector<std::pair<std::size_t, payload_range>> copies_;
    std::vector<bool> placed_;
    std::uint64_t head_ = data_space_start;
    std::uint64_t largest_ = 0;
    bool barrier_due_ = false;
    update_sequence s_;
};

} // namespace

std::vector<std::size_t> differing_sectors(const block_bytes& a, const block_bytes& b) {
    std::vector<std::size_t> sectors;
    for (std::size_t s = 0; s < block_size / sector_size; ++s)
        if (!std::equal(a.begin() + static_cast<std::ptrdiff_t>(s * sector_size),
                        a.begin() + static_cast<std::ptrdiff_t>((s + 1) * sector_size),
                        b.begin() + static_cast<std::ptrdiff_t>(s * sector_size)))
            sectors.push_back(s);
    return sectors;
}

block_bytes block_at(const position_version& v, const std::vector<std::uint64_t>& offsets) {
    block_bytes block = v.block;
    for (const entry_field& f : v.fields) {
        auto value = static_cast<std::uint32_t>(offsets[f.item]);
        for (std::size_t b = 0; b < 4; ++b)
            block[f.at + b] = static_cast<std::uint8_t>(value >> (24 - 8 * b));
    }
    return block;
}

std::optional<update_sequence> plan_sequence(const sequence_input& in, sequence_bound* bound,
                                             std::size_t* failed_payload) {
    sequence_bound b;
    const auto steps = stager(in).run(b);
    if (bound) *bound = b;
    return placer(in).run(steps, failed_payload);
}

} // namespace bootfs
