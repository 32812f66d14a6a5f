#include "bootfs/update_sequence.h"

#include "bootfs/data_space.h"
#include "bootfs/in_place.h"
#include "bootfs/placement.h"

#include <algorithm>
#include <functional>
#include <limits>
#include <map>
#include <set>
#include <tuple>

namespace bootfs {

namespace {

std::uint64_t footprint(std::uint64_t length) {
    return next_payload_offset(0, length);
}

std::uint64_t aligned_up(std::uint64_t offset) {
    return next_payload_offset(offset, 0);
}

// Where a candidate that is not told where the data space ends takes it to end: room for any
// payload that starts below 4 GiB.
constexpr std::uint64_t unbounded = data_space_limit + max_payload_length;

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

bool is_configuration(const position_version& v) {
    return has_magic(v.block, conf_magic);
}

// Whether a switch from one version to the other writes more than one sector, and so goes
// through the moment in which the position has no magic. The entries' offsets are those of the
// moment of the switch, where an item lies wherever both versions name it, so only the sectors
// of entries that name other items than before count among the sectors that differ.
bool through_window(const position_version& from, const position_version& to) {
    if (to.block == block_bytes{}) return true; // zeroed whole after its magic
    block_bytes a = from.block, b = to.block;
    std::map<std::size_t, std::pair<std::size_t, std::size_t>> fields; // at: item before, after
    for (const entry_field& f : from.fields)
        fields[f.at].first = f.item + 1;
    for (const entry_field& f : to.fields)
        fields[f.at].second = f.item + 1;
    std::set<std::size_t> sectors;
    for (const auto& [at, items] : fields) {
        std::fill_n(a.begin() + static_cast<std::ptrdiff_t>(at), 4, 0);
        std::fill_n(b.begin() + static_cast<std::ptrdiff_t>(at), 4, 0);
        if (items.first != items.second) sectors.insert(at / sector_size);
    }
    for (std::size_t s : differing_sectors(a, b))
        sectors.insert(s);
    return sectors.size() > 1;
}

struct stage {
    position_no position;
    position_version to;
};

// The order in which the positions switch, decided from what each names, not from where. Each
// switch keeps two rules: a file list drops only files that another marked position lists, and
// no position goes through its moment without a magic, or is cleared, while it is the only
// marked configuration (unless the old or the new layout has none). Where no switch keeps them,
// the position in the way is first copied into a position that is free in both layouts, which
// is cleared again later.
class stager {
  public:
    explicit stager(const sequence_input& in)
        : in_(in), cur_(in.before), named_after_(named_after(in)) {
        written_.resize(in.items.size());
        for (std::size_t i = 0; i < in.items.size(); ++i)
            written_[i] = in.items[i].on_card.has_value();
        for (const position_version& v : in.after)
            for (const file_id& f : v.files)
                listed_after_.insert(f);
        bool before = false, after = false;
        for (std::size_t p = 0; p < in.before.size(); ++p) {
            before = before || is_configuration(in.before[p]);
            after = after || is_configuration(in.after[p]);
        }
        keep_a_configuration_ = before && after;
        for (position_no no : all_positions())
            if (changes(no)) targets_.push_back(no);
    }

    // A position whose new items are all on the card goes first, then every other in the order
    // that frees the most room early.
    std::vector<stage> greedy() {
        std::map<position_no, position_version> targets;
        for (position_no no : targets_)
            targets.emplace(no, in_.after[no.index()]);
        std::vector<stage> steps;
        std::map<position_no, position_no> stand_ins; // a position, the spare that copies it
        while (!targets.empty()) {
            std::optional<position_no> best, blocked;
            std::pair<bool, std::int64_t> best_key{}, blocked_key{};
            for (const auto& [no, to] : targets) {
                auto key = std::pair(needed_bytes(to) != 0,
                                     static_cast<std::int64_t>(needed_bytes(to)) -
                                         static_cast<std::int64_t>(released_bytes(no, to)));
                auto [which, which_key] = allowed(no, to,
                                                  [&](position_no q) -> const position_version& {
                                                      return cur_[q.index()];
                                                  })
                                              ? std::tie(best, best_key)
                                              : std::tie(blocked, blocked_key);
                if (!which || key < which_key) which = no, which_key = key;
            }
            if (!best) {
                std::optional<position_no> spare;
                if (!stand_ins.count(*blocked)) spare = free_position(targets, stand_ins);
                if (spare) {
                    steps.push_back({*spare, cur_[blocked->index()]});
                    cur_[spare->index()] = steps.back().to;
                    stand_ins.emplace(*blocked, *spare);
                    continue;
                }
                best = blocked; // no order keeps the rules; the one that frees most goes first
            }
            const position_version to = targets[*best];
            for (const entry_field& f : to.fields)
                written_[f.item] = true;
            cur_[best->index()] = to;
            targets.erase(*best);
            steps.push_back({*best, to});
            // A copy that stood in for the position while it switched is cleared once it has.
            if (auto in = stand_ins.find(*best); in != stand_ins.end())
                targets.emplace(in->second, position_version{});
        }
        return steps;
    }

    // The order of least peak footprint among those that keep the rules without a spare
    // position, found over every set of positions switched so far; none where more than
    // max_positions change or no such order exists.
    std::optional<std::vector<stage>> least_peak(std::size_t max_positions) const {
        const std::size_t k = targets_.size();
        if (k == 0 || k > max_positions) return std::nullopt;
        const std::size_t words = (in_.items.size() + 63) / 64;
        using bits = std::vector<std::uint64_t>;
        auto items_of = [&](const position_version& v) {
            bits b(words, 0);
            for (const entry_field& f : v.fields)
                b[f.item / 64] |= std::uint64_t{1} << (f.item % 64);
            return b;
        };
        bits always(words, 0); // what the card holds for the new versions
        for (std::size_t i = 0; i < in_.items.size(); ++i)
            if (written_[i] && named_after_[i]) always[i / 64] |= std::uint64_t{1} << (i % 64);
        std::array<bits, n_positions> before, after;
        for (std::size_t p = 0; p < n_positions; ++p)
            before[p] = items_of(in_.before[p]), after[p] = items_of(in_.after[p]);
        auto has = [](const bits& b, std::size_t i) { return (b[i / 64] >> (i % 64) & 1) != 0; };
        std::array<std::size_t, n_positions> target_of;
        target_of.fill(k);
        for (std::size_t t = 0; t < k; ++t)
            target_of[targets_[t].index()] = t;
        // The least peak from each set of switched positions to the end, and the switch that
        // takes it, the lowest position first among equals: the order from any set the order
        // passes through is the rest of the order, so that a run that starts where another
        // stopped switches alike.
        const std::size_t states = std::size_t{1} << k;
        constexpr std::uint64_t none = std::numeric_limits<std::uint64_t>::max();
        std::vector<std::uint64_t> peak(states, none);
        std::vector<std::size_t> next(states, k);
        peak[states - 1] = 0;
        for (std::size_t s = states - 1; s-- > 0;) {
            auto version = [&](position_no q) -> const position_version& {
                const std::size_t t = target_of[q.index()];
                return t < k && (s >> t & 1) ? in_.after[q.index()] : in_.before[q.index()];
            };
            bits live = always;
            for (std::size_t p = 0; p < n_positions; ++p) {
                const std::size_t t = target_of[p];
                const bits& named = t < k && (s >> t & 1) ? after[p] : before[p];
                for (std::size_t w = 0; w < words; ++w)
                    live[w] |= named[w];
            }
            std::uint64_t weight = 0;
            for (std::size_t i = 0; i < in_.items.size(); ++i)
                if (has(live, i)) weight += footprint(in_.items[i].length);
            for (std::size_t t = 0; t < k; ++t) {
                const std::size_t then = s | std::size_t{1} << t;
                if (s >> t & 1 || peak[then] == none) continue;
                const position_no no = targets_[t];
                const position_version& to = in_.after[no.index()];
                if (!allowed(no, to, version)) continue;
                std::uint64_t with = weight;
                bits counted = live;
                for (const entry_field& f : to.fields)
                    if (!has(counted, f.item)) {
                        counted[f.item / 64] |= std::uint64_t{1} << (f.item % 64);
                        with += footprint(in_.items[f.item].length);
                    }
                const std::uint64_t p = std::max(with, peak[then]);
                if (p < peak[s]) peak[s] = p, next[s] = t;
            }
        }
        if (peak[0] == none) return std::nullopt;
        std::vector<stage> steps;
        for (std::size_t s = 0; s != states - 1; s |= std::size_t{1} << next[s]) {
            const position_no no = targets_[next[s]];
            steps.push_back({no, in_.after[no.index()]});
        }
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

    template <typename Versions>
    bool allowed(position_no no, const position_version& to, const Versions& version) const {
        return drops_only_what_stays_listed(no, to, version) &&
               keeps_a_configuration(no, to, version);
    }

    template <typename Versions>
    bool drops_only_what_stays_listed(position_no no, const position_version& to,
                                      const Versions& version) const {
        for (const file_id& f : version(no).files) {
            if (!listed_after_.count(f) || lists(to, f)) continue;
            bool elsewhere = false;
            for (position_no q : all_positions())
                elsewhere = elsewhere || (q != no && lists(version(q), f));
            if (!elsewhere) return false;
        }
        return true;
    }

    template <typename Versions>
    bool keeps_a_configuration(position_no no, const position_version& to,
                               const Versions& version) const {
        const position_version& from = version(no);
        if (!keep_a_configuration_ || !is_configuration(from)) return true;
        if (is_configuration(to) && !through_window(from, to)) return true;
        for (position_no q : all_positions())
            if (q != no && is_configuration(version(q))) return true;
        return false;
    }

    std::uint64_t needed_bytes(const position_version& to) const {
        std::set<std::size_t> needed;
        for (const entry_field& f : to.fields)
            if (!written_[f.item]) needed.insert(f.item);
        std::uint64_t n = 0;
        for (std::size_t i : needed)
            n += footprint(in_.items[i].length);
        return n;
    }

    std::uint64_t released_bytes(position_no no, const position_version& to) const {
        std::set<std::size_t> others, kept, released;
        for (position_no q : all_positions())
            if (q != no)
                for (const entry_field& f : cur_[q.index()].fields)
                    others.insert(f.item);
        for (const entry_field& f : to.fields)
            kept.insert(f.item);
        for (const entry_field& f : cur_[no.index()].fields)
            if (!others.count(f.item) && !kept.count(f.item)) released.insert(f.item);
        std::uint64_t n = 0;
        for (std::size_t i : released)
            n += footprint(in_.items[i].length);
        return n;
    }

    std::optional<position_no>
    free_position(const std::map<position_no, position_version>& targets,
                  const std::map<position_no, position_no>& stand_ins) const {
        for (position_no q : all_positions()) {
            const std::size_t i = q.index();
            bool taken = false;
            for (const auto& [no, spare] : stand_ins)
                taken = taken || spare == q;
            if (!targets.count(q) && !taken && in_.before[i].block == block_bytes{} &&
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
    std::vector<position_no> targets_;
    bool keep_a_configuration_ = false;
};

// The peak live footprint of an order: at each switch, what the positions name, what the card
// holds for a position switched later, and the items written for the switch.
std::uint64_t peak_of(const sequence_input& in, const std::vector<stage>& steps) {
    const std::vector<bool> after = named_after(in);
    std::vector<bool> written(in.items.size());
    for (std::size_t i = 0; i < in.items.size(); ++i)
        written[i] = in.items[i].on_card.has_value();
    std::array<position_version, n_positions> cur = in.before;
    auto live = [&](const position_version* next) {
        std::vector<bool> named(in.items.size(), false);
        for (std::size_t i = 0; i < in.items.size(); ++i)
            named[i] = written[i] && after[i];
        for (const position_version& v : cur)
            for (const entry_field& f : v.fields)
                named[f.item] = true;
        if (next)
            for (const entry_field& f : next->fields)
                named[f.item] = true;
        std::uint64_t n = 0;
        for (std::size_t i = 0; i < in.items.size(); ++i)
            if (named[i]) n += footprint(in.items[i].length);
        return n;
    };
    std::uint64_t peak = live(nullptr);
    for (const stage& st : steps) {
        peak = std::max(peak, live(&st.to));
        for (const entry_field& f : st.to.fields)
            written[f.item] = true;
        cur[st.position.index()] = st.to;
    }
    return std::max(peak, live(nullptr));
}

// How a candidate places the copies.
enum class policy {
    // New payloads at the head of the data space used as a ring; where one finds no room there,
    // the oldest live payloads are copied forward from the tail, so that free space stays in one
    // piece (docs/design.md gives the argument of the room it is sure to find).
    ring,
    // Each payload in the free range that holds it with the least to spare, the range at the end
    // last; where none holds it, the live payloads are moved that join free ranges into one that
    // does, the fewest bytes first.
    fit,
    fit_without_moves, // as fit, and where no range holds a payload the candidate fails
    // New payloads at the head of the ring, keeping no reserve: each where the ring holds it,
    // else in the free range apart from the ring that holds it with the least to spare; where
    // none does, the payload at the tail is moved to the head, else as fit. What the update
    // leaves holds a free range for its largest payload where moves can clear one.
    queue,
};

// Carries the steps out over the data space: where each copy goes, the moves that make room,
// and the barriers and switches.
class placer {
  public:
    placer(const sequence_input& in, policy how, std::uint64_t space_end)
        : in_(in), how_(how), end_(space_end), state_(in.before), named_after_(named_after(in)) {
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
        for (const sequence_item& i : in.items)
            largest_ = std::max(largest_, footprint(i.length));
    }

    std::optional<update_sequence> run(const std::vector<stage>& steps,
                                       std::size_t* failed_payload) {
        for (const stage& st : steps) {
            std::vector<std::size_t> items;
            for (const entry_field& f : st.to.fields)
                if (!placed_[f.item] &&
                    std::find(items.begin(), items.end(), f.item) == items.end())
                    items.push_back(f.item);
            if (std::optional<std::size_t> short_of = place(items)) {
                if (failed_payload) *failed_payload = in_.items[*short_of].payload.value_or(0);
                return std::nullopt;
            }
            barrier();
            switch_to(st.position, st.to, false);
        }
        if (how_ == policy::queue) leave_room_for(largest_);
        put_back();
        measure_what_is_left();
        return std::move(s_);
    }

    std::uint64_t bytes_moved() const { return moved_bytes_; }

    // The free bytes outside the largest free range, the ranges at the end and the start of the
    // data space taken as one: what keeps free space from lying in one range.
    std::uint64_t scattered() const { return scattered_; }
    // The largest free range it leaves.
    std::uint64_t largest_free() const { return largest_free_; }

  private:
    // Clears a free range that holds n bytes, where none does, so that the next update finds
    // room for its largest payload, or a range to move any payload into.
    void leave_room_for(std::uint64_t n) {
        for (const payload_range& r : free_ranges())
            if (fits(r, n)) return;
        clear_window(n);
    }

    // What the free space left on the card's own data space is like.
    void measure_what_is_left() {
        const auto free = free_between(live_ranges(), in_.space_end);
        std::uint64_t total = 0, largest_ring = 0;
        for (const payload_range& r : free) {
            total += r.length;
            largest_free_ = std::max(largest_free_, r.length);
            std::uint64_t size = r.length;
            if (r.end() == in_.space_end && free.front().offset == data_space_start &&
                &r != &free.front())
                size += free.front().length;
            largest_ring = std::max(largest_ring, size);
        }
        scattered_ = total - largest_ring;
    }

    std::uint64_t length(std::size_t item) const { return in_.items[item].length; }

    // What the positions hold, and what the card holds for the new versions, copies not yet
    // named among them; by offset, each once.
    std::vector<payload_range> live_ranges() const {
        std::vector<payload_range> taken;
        auto add = [&](std::size_t item, std::uint64_t at) {
            if (length(item) != 0) taken.push_back(range_between(at, at + length(item)));
        };
        for (std::size_t p = 0; p < state_.size(); ++p)
            for (const auto& [item, at] : named_[p])
                add(item, at);
        for (std::size_t item = 0; item < placed_.size(); ++item)
            if (placed_[item] && named_after_[item]) add(item, s_.offsets[item]);
        std::sort(taken.begin(), taken.end(), [](const payload_range& a, const payload_range& b) {
            return a.offset < b.offset;
        });
        taken.erase(std::unique(taken.begin(), taken.end()), taken.end()); // one range, many names
        return taken;
    }

    // The free ranges between the live ones, up to the end of the data space the candidate
    // takes, or another.
    std::vector<payload_range> free_between(const std::vector<payload_range>& live,
                                            std::optional<std::uint64_t> end = {}) const {
        const std::uint64_t last = end.value_or(end_);
        std::vector<payload_range> free;
        std::uint64_t at = data_space_start;
        for (const payload_range& r : live) {
            if (r.offset > at) free.push_back(range_between(at, r.offset));
            at = std::max(at, aligned_up(r.end()));
        }
        if (at < last) free.push_back(range_between(at, last));
        return free;
    }

    std::vector<payload_range> free_ranges() const { return free_between(live_ranges()); }

    static bool fits(const std::optional<payload_range>& r, std::uint64_t n) {
        return r && r->offset + n <= r->end() && payload_fits(r->offset, n);
    }

    // Places the items a switch needs. The moves that make room come first, each decided from
    // what the card holds before any of the items is written, and the items are placed only once
    // all of them find room: so that a run that starts where another stopped, seeing no copy
    // that nothing names, decides alike. Returns the item that found no room, if one.
    std::optional<std::size_t> place(const std::vector<std::size_t>& items) {
        for (std::size_t tries = 0; tries <= 4 * in_.items.size() + 4; ++tries) {
            placer trial = *this;
            std::optional<std::size_t> short_of;
            for (std::size_t i : items) {
                const std::optional<std::uint64_t> at = trial.where(i);
                if (!at) {
                    short_of = i;
                    break;
                }
                trial.copy(i, *at, std::nullopt);
            }
            if (!short_of) break;
            if (!move_for(*short_of)) break;
        }
        for (std::size_t i : items) {
            std::optional<std::uint64_t> at = where(i);
            if (!at && how_ == policy::ring) at = lowest_fit(length(i));
            if (!at) return i;
            copy(i, *at, std::nullopt);
        }
        return std::nullopt;
    }

    // Where the policy puts an item without moving anything first, if it can.
    std::optional<std::uint64_t> where(std::size_t item) const {
        const std::uint64_t n = length(item);
        switch (how_) {
        case policy::ring: {
            const arc a = free_arc();
            const std::uint64_t reserve = largest_ ? 2 * largest_ - sector_size : 0;
            if (a.holes == 0 || a.size + a.stranded >= footprint(n) + reserve)
                return room_in_arc(a, n);
            return std::nullopt;
        }
        case policy::queue: {
            const arc a = free_arc();
            if (auto at = room_in_arc(a, n)) return at;
            std::vector<payload_range> holes;
            for (const payload_range& r : free_ranges())
                if (!overlaps(a, r)) holes.push_back(r);
            return best_fit(holes, n);
        }
        case policy::fit:
        case policy::fit_without_moves:
            return best_fit(free_ranges(), n);
        }
        return std::nullopt;
    }

    // One move of the policy's that makes room for an item, if one can be made.
    bool move_for(std::size_t item) {
        const std::uint64_t n = length(item);
        switch (how_) {
        case policy::ring:
        case policy::queue: {
            // The payload at the tail moves to the head of the ring.
            const arc a = free_arc();
            if (a.tail) {
                if (auto to = room_in_arc(a, length_at(*a.tail)); to && relocate(*a.tail, *to))
                    return true;
            }
            return how_ == policy::ring ? grow_a_hole(a) : make_room_for(n);
        }
        case policy::fit:
            return make_room_for(n);
        case policy::fit_without_moves:
            return false;
        }
        return false;
    }

    std::optional<std::uint64_t> lowest_fit(std::uint64_t n) const {
        for (const payload_range& r : free_ranges())
            if (fits(r, n)) return r.offset;
        return std::nullopt;
    }

    // ---- the ring ----

    // Where the ring's head starts: at the largest free range, the range at the data space's end
    // and the one at its start taken as one.
    std::uint64_t start_of_largest_gap() const {
        const auto free = free_ranges();
        if (free.empty()) return data_space_start;
        std::uint64_t best = 0, at = free.front().offset;
        for (const payload_range& r : free) {
            std::uint64_t size = r.length;
            if (r.end() == end_ && free.front().offset == data_space_start && &r != &free.front())
                size += free.front().length;
            if (size > best) best = size, at = r.offset;
        }
        return at;
    }

    // The free space from the head on, around the ring, up to the first live payload: the tail.
    struct arc {
        std::vector<payload_range> pieces; // in ring order from the head
        std::optional<std::uint64_t> tail;
        std::uint64_t size = 0;
        // Free bytes outside the arc at the data space's end, where a copy cannot run on,
        // counted up to one largest payload less a sector: the most that a copy placed past
        // them can have left there.
        std::uint64_t stranded = 0;
        std::uint64_t holes = 0; // the other free bytes outside the arc
    };

    // The ring's head is the start of its largest free range, found anew from what the card
    // holds at each copy, so that a run that starts where another stopped places the rest alike.
    arc free_arc() const {
        const std::uint64_t head = start_of_largest_gap();
        const auto free = free_ranges();
        const auto live = live_ranges();
        // Both are in the order of their offsets: the range that holds a byte is the last one
        // that starts at or before it.
        auto holding = [](const std::vector<payload_range>& ranges,
                          std::uint64_t at) -> const payload_range* {
            auto r = std::upper_bound(
                ranges.begin(), ranges.end(), at,
                [](std::uint64_t x, const payload_range& y) { return x < y.offset; });
            return r != ranges.begin() && at < std::prev(r)->end() ? &*std::prev(r) : nullptr;
        };
        arc a;
        std::uint64_t at = head;
        for (std::size_t n = 0; n <= free.size() + 1; ++n) {
            if (at >= end_) at = data_space_start;
            const payload_range* r = holding(free, at);
            if (!r) {
                if (const payload_range* l = holding(live, at)) a.tail = l->offset;
                break;
            }
            if (n != 0 && r->offset <= head && head < r->end()) {
                // Around the ring to the head's own range: what lies before the head.
                if (at < head) a.pieces.push_back(range_between(at, head));
                break;
            }
            a.pieces.push_back(range_between(at, r->end()));
            at = r->end();
        }
        const std::uint64_t strand_cap = largest_ ? largest_ - sector_size : 0;
        for (const payload_range& r : a.pieces)
            a.size += r.length;
        for (const payload_range& r : free) {
            if (overlaps(a, r)) continue;
            const std::uint64_t stranded = r.end() == end_ ? std::min(r.length, strand_cap) : 0;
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

    // The first piece of the arc from the head that holds n bytes: the pieces before it are
    // left behind.
    static std::optional<std::uint64_t> room_in_arc(const arc& a, std::uint64_t n) {
        for (const payload_range& r : a.pieces)
            if (fits(r, n)) return r.offset;
        return std::nullopt;
    }

    // The free ranges outside the arc, the largest first, each grown by moving the payload that
    // follows it into the arc: the first move that can be made.
    bool grow_a_hole(const arc& a) {
        auto holes = free_ranges();
        std::sort(holes.begin(), holes.end(), [](const payload_range& x, const payload_range& y) {
            return x.length > y.length;
        });
        for (const payload_range& r : holes) {
            if (overlaps(a, r)) continue;
            auto to = room_in_arc(a, length_at(r.end()));
            if (to && relocate(r.end(), *to)) return true;
        }
        return false;
    }

    // ---- the best fit ----

    // Where n bytes go in a free range: next to the live data after it where the range starts
    // the data space (so that what is left joins the range at its end, around the ring), else at
    // its start.
    std::uint64_t offset_in(const payload_range& r, std::uint64_t n) const {
        return r.offset == data_space_start && r.end() != end_ ? r.end() - footprint(n) : r.offset;
    }

    // The free range that holds n bytes with the least to spare, the one at the end only where
    // no other does.
    std::optional<std::uint64_t> best_fit(const std::vector<payload_range>& free,
                                          std::uint64_t n) const {
        const payload_range* best = nullptr;
        for (const payload_range& r : free) {
            if (!fits(r, n)) continue;
            const bool last = r.end() == end_, best_last = best && best->end() == end_;
            if (!best || (best_last && !last) || (last == best_last && r.length < best->length))
                best = &r;
        }
        if (!best) return std::nullopt;
        return offset_in(*best, n);
    }

    // Moves out of a range of n bytes every live payload in it, into free ranges outside it: the
    // range whose payloads are the fewest bytes among those that can all be placed elsewhere,
    // each the largest first in the free range that holds it with the least to spare.
    bool clear_window(std::uint64_t n) {
        const auto live = live_ranges();
        const auto free = free_between(live);
        const std::uint64_t width = footprint(n);
        std::set<std::uint64_t> starts{data_space_start};
        for (const payload_range& f : free) {
            starts.insert(f.offset);
            if (f.end() >= data_space_start + width) starts.insert(f.end() - width);
        }
        for (const payload_range& r : live) {
            starts.insert(r.offset);
            if (aligned_up(r.end()) >= data_space_start + width)
                starts.insert(aligned_up(r.end()) - width);
        }
        struct plan_of_moves {
            std::uint64_t cost = 0;
            std::vector<std::pair<std::uint64_t, std::uint64_t>> moves; // from, to
        };
        std::optional<plan_of_moves> best;
        for (std::uint64_t start : starts) {
            const payload_range window = range_between(start, start + width);
            if (window.end() > end_ || !payload_fits(window.offset, n)) continue;
            plan_of_moves p;
            std::vector<payload_range> inside;
            for (const payload_range& r : live)
                if (r.offset < window.end() && window.offset < r.end()) {
                    inside.push_back(r);
                    p.cost += r.length;
                }
            if (inside.empty() || (best && p.cost >= best->cost)) continue;
            // The free ranges outside the window, each cut as the moves take it.
            std::vector<payload_range> room;
            for (const payload_range& f : free) {
                if (f.offset < window.offset)
                    room.push_back(range_between(f.offset, std::min(f.end(), window.offset)));
                if (f.end() > window.end())
                    room.push_back(range_between(std::max(f.offset, window.end()), f.end()));
            }
            std::sort(
                inside.begin(), inside.end(),
                [](const payload_range& a, const payload_range& b) { return a.length > b.length; });
            bool placed_all = true;
            for (const payload_range& r : inside) {
                payload_range* at = nullptr;
                for (payload_range& f : room)
                    if (fits(f, r.length) && (!at || f.length < at->length)) at = &f;
                if (!at) {
                    placed_all = false;
                    break;
                }
                p.moves.emplace_back(r.offset, at->offset);
                *at = range_between(std::min(at->end(), next_payload_offset(at->offset, r.length)),
                                    at->end());
            }
            if (placed_all) best = std::move(p);
        }
        if (!best) return false;
        for (const auto& [from, to] : best->moves)
            if (!relocate(from, to)) return false;
        return true;
    }

    // Makes room for n bytes: a range cleared of what lies in it, else one move of a live payload
    // into another free range, the one after which n bytes fit, else the one that makes the
    // largest free range grow the most.
    bool make_room_for(std::uint64_t n) {
        if (clear_window(n)) return true;
        const auto live = live_ranges();
        const auto free = free_between(live);
        std::uint64_t largest_now = 0;
        for (const payload_range& r : free)
            largest_now = std::max(largest_now, r.length);
        struct choice {
            std::uint64_t from = 0, to = 0, length = 0, largest = 0;
            bool room = false;
        };
        std::optional<choice> best;
        for (std::size_t k = 0; k < live.size(); ++k) {
            const payload_range& r = live[k];
            for (const payload_range& f : free) {
                if (!fits(f, r.length)) continue;
                choice c{r.offset, offset_in(f, r.length), r.length, 0, false};
                std::vector<payload_range> after = live;
                after[k] = range_between(c.to, c.to + r.length);
                std::sort(after.begin(), after.end(),
                          [](const payload_range& a, const payload_range& b) {
                              return a.offset < b.offset;
                          });
                for (const payload_range& g : free_between(after)) {
                    c.largest = std::max(c.largest, g.length);
                    c.room = c.room || fits(g, n);
                }
                auto better = [&](const choice& x, const choice& y) {
                    if (x.room != y.room) return x.room;
                    if (x.room) return x.length < y.length;
                    return x.largest > y.largest || (x.largest == y.largest && x.length < y.length);
                };
                if (!best || better(c, *best)) best = c;
            }
        }
        if (!best || (!best->room && best->largest <= largest_now)) return false;
        return relocate(best->from, best->to);
    }

    // ---- copies, moves and switches ----

    // The live item whose range starts at `at`.
    std::optional<std::size_t> item_at(std::uint64_t at) const {
        for (std::size_t p = 0; p < state_.size(); ++p)
            for (const auto& [i, where] : named_[p])
                if (where == at && length(i) != 0) return i;
        for (std::size_t i = 0; i < placed_.size(); ++i)
            if (placed_[i] && named_after_[i] && s_.offsets[i] == at && length(i) != 0) return i;
        return std::nullopt;
    }

    std::uint64_t length_at(std::uint64_t at) const {
        auto item = item_at(at);
        return item ? length(*item) : 0;
    }

    void copy(std::size_t item, std::uint64_t at, std::optional<std::uint64_t> from) {
        update_action a;
        if (in_.items[item].payload) {
            a.what = update_action::type::copy;
            a.payload = *in_.items[item].payload;
            a.moved_from = from;
        } else {
            // Only the card holds these bytes: they are copied from where it holds them.
            a.what = update_action::type::move;
            a.moved_from = s_.offsets[item];
            a.length = length(item);
        }
        a.offset = at;
        s_.actions.push_back(a);
        s_.offsets[item] = at;
        placed_[item] = true;
        s_.data_end = std::max(s_.data_end, at + length(item));
        copies_.push_back({item, {at, length(item)}});
        if (!from) s_.written[item] = true;
        if (from) moved_bytes_ += length(item);
        barrier_due_ = true;
    }

    // Copies the live item that starts at `at_start` to `to`; once its positions name the copy,
    // its old range joins the free bytes around it.
    bool relocate(std::uint64_t at_start, std::uint64_t to) {
        const std::optional<std::size_t> item = item_at(at_start);
        if (!item) return false;
        const std::uint64_t from = s_.offsets[*item];
        copy(*item, to, from);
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
        for (const entry_field& f : v.fields)
            named_[p].emplace_back(f.item, s_.offsets[f.item]);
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
    const policy how_;
    const std::uint64_t end_;
    std::array<position_version, n_positions> state_;
    std::array<std::vector<std::pair<std::size_t, std::uint64_t>>, n_positions> named_;
    std::vector<bool> named_after_;
    std::vector<std::pair<std::size_t, payload_range>> copies_;
    std::vector<bool> placed_;
    std::uint64_t largest_ = 0;
    std::uint64_t moved_bytes_ = 0;
    std::uint64_t scattered_ = 0;
    std::uint64_t largest_free_ = 0;
    bool barrier_due_ = false;
    update_sequence s_;
};

bool same_order(const std::vector<stage>& a, const std::vector<stage>& b) {
    return std::equal(a.begin(), a.end(), b.begin(), b.end(), [](const stage& x, const stage& y) {
        return x.position == y.position && x.to.block == y.to.block;
    });
}

constexpr policy bounded_policies[] = {policy::queue, policy::fit, policy::ring};

// A candidate: an order of switches, a policy and the end of the data space it takes.
struct candidate {
    std::size_t order;
    policy how;
    std::uint64_t space_end;
};

struct outcome {
    std::optional<update_sequence> seq;
    std::uint64_t reach = 0; // the end of the data space it needs
    std::uint64_t moved = 0;
    std::uint64_t scattered = 0; // free bytes it leaves apart from the largest free range
    bool room_left = false;      // it leaves a free range that holds its largest payload
    std::size_t failed_payload = 0;
    // The better of two that fit: one that leaves room for the next, then fewer bytes moved,
    // then free space less scattered.
    bool better_than(const outcome& o) const {
        return std::tuple(!room_left, moved, scattered) <
               std::tuple(!o.room_left, o.moved, o.scattered);
    }
};

// The family of candidates for one update, each planned once and kept.
class family {
  public:
    explicit family(const sequence_input& in) : in_(in) {
        stager s(in);
        orders_.push_back(s.greedy());
        if (auto least = stager(in).least_peak(12); least && !same_order(*least, orders_[0]))
            orders_.push_back(std::move(*least));
        for (const auto& o : orders_)
            peaks_.push_back(peak_of(in, o));
        for (const sequence_item& i : in.items) {
            largest_ = std::max(largest_, footprint(i.length));
            if (i.on_card)
                card_end_ = std::max(card_end_, next_payload_offset(*i.on_card, i.length));
        }
    }

    std::optional<update_sequence> run(sequence_bound* bound, sequence_shortfall* shortfall,
                                       const sequence_check& check) {
        const std::uint64_t end = in_.space_end;
        std::optional<std::size_t> fitting; // a candidate of the family that fits
        auto consider = [&](const candidate& c) {
            const std::size_t k = try_(c);
            if (fits(of(k), end) && (!fitting || of(k).better_than(of(*fitting)))) fitting = k;
        };
        for (std::size_t o = 0; o < orders_.size(); ++o)
            consider({o, policy::fit_without_moves, unbounded});
        // At the widest data space the family names within the card's, and below it where none
        // fits.
        const std::vector<std::uint64_t> ends = space_ends();
        for (auto w = ends.rbegin(); w != ends.rend() && !fitting; ++w)
            if (*w <= end)
                for (std::size_t o = 0; o < orders_.size(); ++o)
                    for (policy how : bounded_policies)
                        consider({o, how, *w});
        // Where none fits, every candidate is tried: one that the card's data space would not
        // take whole may still fit it, and the least end of them all is the room the update
        // needs.
        if (!fitting)
            for (std::uint64_t w : ends)
                for (std::size_t o = 0; o < orders_.size(); ++o)
                    for (policy how : bounded_policies)
                        consider({o, how, w});
        // The card's own data space may give a better plan than any of the family; it is taken
        // only where one of the family fits too, so that the family alone decides whether an
        // update goes through.
        std::vector<outcome> own;
        if (fitting)
            for (std::size_t o = 0; o < orders_.size(); ++o)
                for (policy how : bounded_policies)
                    if (outcome r = plan({o, how, end}); fits(r, end)) own.push_back(std::move(r));
        std::vector<outcome*> ranked;
        if (fitting) {
            for (auto& [c, r] : tried_)
                if (fits(r, end)) ranked.push_back(&r);
            for (outcome& r : own)
                ranked.push_back(&r);
        }
        std::stable_sort(ranked.begin(), ranked.end(),
                         [](const outcome* a, const outcome* b) { return a->better_than(*b); });
        // The bound is that of the order of least peak, whose ring the family holds at the
        // data space the bound names.
        if (bound) *bound = {*std::min_element(peaks_.begin(), peaks_.end()), largest_};
        for (outcome* r : ranked)
            if (!check || check(*r->seq)) return std::move(r->seq);
        if (shortfall) {
            *shortfall = {};
            shortfall->turned_down = fitting.has_value();
            // Where every candidate that fits was turned down, the room named is the least that
            // one reaches beyond the card's: the family finds no other of its own.
            for (const auto& [c, r] : tried_)
                if (r.seq && (!fitting || r.reach > end) &&
                    (shortfall->least_end == 0 || r.reach < shortfall->least_end))
                    shortfall->least_end = r.reach;
            if (fitting && shortfall->least_end == 0) shortfall->least_end = end + sector_size;
            shortfall->payload = tried_.empty() ? 0 : tried_.front().second.failed_payload;
        }
        return std::nullopt;
    }

  private:
    static bool fits(const outcome& r, std::uint64_t end) { return r.seq && r.reach <= end; }

    // The candidate's outcome, planned on first asking: its index among those tried.
    std::size_t try_(const candidate& c) {
        for (std::size_t k = 0; k < tried_.size(); ++k) {
            const candidate& t = tried_[k].first;
            if (t.order == c.order && t.how == c.how && t.space_end == c.space_end) return k;
        }
        tried_.emplace_back(c, plan(c));
        return tried_.size() - 1;
    }

    outcome plan(const candidate& c) const {
        outcome r;

        placer p(in_, c.how, c.space_end);
        r.seq = p.run(orders_[c.order], &r.failed_payload);
        if (r.seq) {
            r.reach = std::max(card_end_, aligned_up(r.seq->data_end));
            r.moved = p.bytes_moved();
            r.scattered = p.scattered();
            r.room_left = p.largest_free() >= largest_;
        }
        return r;
    }

    const outcome& of(std::size_t k) const { return tried_[k].second; }

    // The data space ends the bounded candidates take, the same for every card: the ends of
    // the data space in steps of a sixty-fourth of its size, from the end of what the card's
    // entries name up to the end that the first candidate without moves reaches (beyond which no
    // move is needed); and the ends of the bound of each order, which the ring is sure to meet on
    // a card whose free space lies in one range. A run that starts where another stopped has the
    // ends of that other among its own.
    std::vector<std::uint64_t> space_ends() {
        std::uint64_t top = 0;
        for (std::size_t o = 0; o < orders_.size(); ++o) {
            const outcome& r = of(try_({o, policy::fit_without_moves, unbounded}));
            if (r.seq) top = std::max(top, r.reach);
        }
        const std::uint64_t from = std::max(card_end_, data_space_start);
        std::set<std::uint64_t> ends;
        for (std::uint64_t v = payload_alignment; data_space_start + v < top;
             v = std::max(v + payload_alignment, aligned_up(v + v / 64)))
            if (data_space_start + v > from) ends.insert(data_space_start + v);
        for (std::uint64_t peak : peaks_) {
            const std::uint64_t sure = data_space_start + sequence_bound{peak, largest_}.needed();
            if (sure > from && sure < top) ends.insert(sure);
        }
        return {ends.begin(), ends.end()};
    }

    const sequence_input& in_;
    std::vector<std::vector<stage>> orders_;
    std::vector<std::uint64_t> peaks_;
    std::uint64_t largest_ = 0;
    std::uint64_t card_end_ = 0;
    std::vector<std::pair<candidate, outcome>> tried_;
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
                                             sequence_shortfall* shortfall,
                                             const sequence_check& check) {
    return family(in).run(bound, shortfall, check);
}

} // namespace bootfs
