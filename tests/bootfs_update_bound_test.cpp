// The room bound of an update in place, searched for a counterexample: small random pairs of
// configurations over a few payloads of one to four sectors, each old one laid on cards whose
// free space lies in one range (at the end, around the live data, or in the middle with the live
// data wrapping around the end), at data spaces from the smallest that holds it to past the
// bound. A card that meets the bound is never refused, and its update keeps every state a power
// cut can leave bootable; a refusal names a data space larger than the card's.

#include "random_source.h"
#include "update_model.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <numeric>
#include <sstream>

namespace kt {
namespace {

constexpr std::uint64_t unit = bootfs::payload_alignment;

std::uint64_t footprint(std::uint64_t n) {
    return bootfs::next_payload_offset(0, n);
}

// Where a card's free space lies: after the live data, on both sides of it, or between its two
// parts, the older at the end of the data space and the newer at its start.
enum class shape { free_at_end, free_around, live_wraps };

const char* name_of(shape s) {
    switch (s) {
    case shape::free_at_end:
        return "free at the end";
    case shape::free_around:
        return "free on both sides";
    case shape::live_wraps:
        return "live data wrapping";
    }
    return "";
}

struct search_case {
    model_conf before, after;
    payload_store store;
    shape where = shape::free_at_end;
    std::vector<std::size_t> order; // the old payloads from the tail of the live data on
    std::size_t cut = 0;            // live_wraps: how many of them lie at the end
    int lead = 0;                   // free_around: percent of the free space before the live data

    std::string describe() const {
        std::ostringstream o;
        auto conf = [&](const model_conf& c) {
            for (const auto& [no, s] : c.slots) {
                o << " slot " << no << " " << s.name << ":";
                for (const auto& [letter, id] : s.images)
                    o << " " << letter << id << "(" << store.at(id).size() << ")";
            }
            for (const auto& [name, id] : c.files)
                o << " file " << name << "=" << id << "(" << store.at(id).size() << ")";
        };
        o << name_of(where) << "; before:";
        conf(before);
        o << "; after:";
        conf(after);
        return o.str();
    }
};

class case_maker : public random_source {
  public:
    using random_source::random_source;

    search_case make() {
        search_case c;
        for (int id = 1; id <= 9; ++id) {
            // Lengths in whole sectors and just under, so that rounding up counts.
            const auto n = static_cast<std::size_t>(between(1, 4)) * unit -
                           static_cast<std::size_t>(chance(50) ? 0 : between(1, 511));
            std::string bytes(n, static_cast<char>('0' + id));
            for (std::size_t i = 1; i < n; i += 97)
                bytes[i] = static_cast<char>(between(0, 255));
            c.store[id] = std::move(bytes);
        }
        const int n_slots = between(1, 3);
        while (static_cast<int>(c.before.slots.size()) < n_slots)
            c.before.slots[between(0, 4)] = slot(6);
        for (int i = between(0, 2); i > 0; --i)
            c.before.files.emplace_back("f" + std::to_string(i), between(1, 6));
        std::sort(c.before.files.begin(), c.before.files.end());
        c.after = c.before;
        for (auto it = c.after.slots.begin(); it != c.after.slots.end();) {
            if (chance(15)) {
                it = c.after.slots.erase(it);
                continue;
            }
            for (auto& image : it->second.images)
                if (chance(50)) image.second = between(1, 9);
            if (chance(10)) it->second.name += "+";
            ++it;
        }
        if (c.after.slots.empty() || chance(25)) c.after.slots[between(0, 4)] = slot(9);
        for (auto& f : c.after.files)
            if (chance(40)) f.second = between(1, 9);
        if (chance(20)) c.after.files.emplace_back("g", between(1, 9));
        c.where = static_cast<shape>(between(0, 2));
        c.lead = between(0, 100);
        return c;
    }

    // The order of the old payloads on the card, and where the live data is cut.
    void lay(search_case& c, std::size_t n_payloads) {
        c.order.resize(n_payloads);
        std::iota(c.order.begin(), c.order.end(), 0);
        for (std::size_t i = n_payloads; i > 1; --i)
            std::swap(c.order[i - 1],
                      c.order[static_cast<std::size_t>(between(0, static_cast<int>(i) - 1))]);
        c.cut = static_cast<std::size_t>(between(0, static_cast<int>(n_payloads)));
    }

  private:
    model_slot slot(int ids) {
        model_slot s{"s" + std::to_string(between(0, 9)), "", {}};
        const char letters[] = {'L', 'I', 'A', 'D'};
        for (int i = 0, n = between(1, 3); i < n; ++i)
            s.images.emplace_back(letters[i], between(1, ids));
        return s;
    }
};

// The old configuration's payloads laid on a data space of `space` bytes as the case's shape
// says, in registration order: each at a multiple of 512, the free space one range.
std::vector<std::uint64_t> offsets_on(const search_case& c, const model_layout& full,
                                      std::uint64_t space) {
    std::uint64_t live = 0;
    for (const auto& p : full.payloads)
        live += footprint(p.length);
    std::vector<std::uint64_t> at(full.payloads.size());
    std::uint64_t next = bootfs::data_space_start;
    if (c.where == shape::free_around)
        next += (space - live) * std::uint64_t(c.lead) / 100 / unit * unit;
    std::uint64_t wrapped = 0; // the footprint that lies at the end
    if (c.where == shape::live_wraps)
        for (std::size_t i = 0; i < c.cut; ++i)
            wrapped += footprint(full.payloads[c.order[i]].length);
    std::uint64_t end_part = bootfs::data_space_start + space - wrapped;
    for (std::size_t i = 0; i < c.order.size(); ++i) {
        const std::size_t k = c.order[i];
        std::uint64_t& cursor = c.where == shape::live_wraps && i < c.cut ? end_part : next;
        at[k] = cursor;
        cursor += footprint(full.payloads[k].length);
    }
    return at;
}

struct outcome {
    bool planned = false;
    std::uint64_t needed = 0; // the bound's data space
    std::uint64_t least = 0;  // of a refusal: the least data space it names
    bool card_copies = false; // of a plan: it copies a range only the card holds
    std::string fault;        // of a plan carried out, or ""
};

// Plans the card's update to `after` and carries it out, every state on the way judged.
// A stop check for carry_out: the card a stop leaves is updated to the configuration again, and
// the run judged and compared with a full write in turn.
stop_check resumes_to(const model_conf& after, const payload_store& store) {
    return [&after, &store](const memory_card& stopped) -> std::string {
        memory_card card = stopped;
        const model_layout l = full_layout(after, store);
        bootfs::update_failure failure;
        auto plan = plan_for(card, l, store, &failure);
        if (!plan) return "a stop leaves a card on which the update is refused";
        const judge j(card, after, store);
        std::string fault = carry_out(card, *plan, l, store, j);
        if (fault.empty()) fault = differs_from_full_write(card, after, store);
        return fault.empty() ? fault : "resumed from a stop: " + fault;
    };
}

outcome updated(memory_card& card, const model_conf& after, const payload_store& store,
                bool resume = false) {
    const model_layout l = full_layout(after, store);
    bootfs::update_failure failure;
    auto plan = plan_for(card, l, store, &failure);
    outcome o;
    if (!plan) {
        o.needed = failure.bound.needed();
        o.least = failure.least_end - bootfs::data_space_start;
        return o;
    }
    o.planned = true;
    o.needed = plan->bound.needed();
    for (const bootfs::update_action& a : plan->actions)
        o.card_copies = o.card_copies || a.what == bootfs::update_action::type::move;
    const judge j(card, after, store);
    o.fault = carry_out(card, *plan, l, store, j, resume ? resumes_to(after, store) : stop_check{});
    if (o.fault.empty()) o.fault = differs_from_full_write(card, after, store);
    return o;
}

outcome update_on(const search_case& c, std::uint64_t space, bool resume = false) {
    const model_layout full = full_layout(c.before, c.store);
    const auto at = offsets_on(c, full, space);
    memory_card card(bootfs::data_space_start + space);
    card.write_whole(full_layout(c.before, c.store, &at), c.store);
    return updated(card, c.after, c.store, resume);
}

// The search's case of a seed, laid out, and the footprint of what its card holds.
search_case case_of(std::uint32_t seed) {
    case_maker make(seed);
    search_case c = make.make();
    make.lay(c, full_layout(c.before, c.store).payloads.size());
    return c;
}

std::uint64_t live_of(const search_case& c) {
    std::uint64_t live = 0;
    for (const auto& p : full_layout(c.before, c.store).payloads)
        live += footprint(p.length);
    return live;
}

TEST(BootfsUpdateBound, NoCardThatMeetsTheBoundIsRefusedAndEveryRefusalNamesALargerSpace) {
    int refused = 0, at_bound = 0, wrapped = 0;
    for (std::uint32_t seed : seeds_to_check(250)) {
        const search_case c = case_of(seed);
        SCOPED_TRACE("replay with KELVO_SEED=" + std::to_string(seed) + ": " + c.describe());
        const std::uint64_t live = live_of(c);
        // The bound's figures come from the configurations, not from where the card holds
        // them: every data space must give the same.
        const std::uint64_t needed = update_on(c, live + 64 * unit).needed;
        for (std::uint64_t space = std::max(live, needed > 8 * unit ? needed - 8 * unit : 0);
             space <= needed + 8 * unit; space += unit) {
            SCOPED_TRACE("data space " + std::to_string(space / unit) + " sectors, bound " +
                         std::to_string(needed / unit));
            const outcome o = update_on(c, space);
            EXPECT_EQ(o.needed, needed);
            if (!o.planned) {
                ++refused;
                EXPECT_GT(o.needed, space) << "refused while the bound holds";
                continue;
            }
            EXPECT_EQ(o.fault, "");
            at_bound += space == needed;
            wrapped += c.where == shape::live_wraps && c.cut > 0;
        }
        if (HasFailure()) break;
    }
    EXPECT_GT(refused, 0) << "the search never went below what the plans need";
    EXPECT_GT(at_bound, 0);
    EXPECT_GT(wrapped, 0);
}

// The least room a refusal names is exact: a card of that data space takes the update, one a
// sector smaller is refused with the same figure. Over the random cases of the search above, and
// the card of 900 KiB on which slot 0's kernel of 300 KB is replaced by one of 420 KB while slot
// 1's of 360 KB is kept.
TEST(BootfsUpdateBound, ARefusalNamesTheLeastDataSpaceThatTakesTheUpdate) {
    // The card laid out on a data space of `space` bytes, its ranges kept where they are on a
    // data space of `resized` bytes.
    auto card_of = [](const search_case& c, std::uint64_t space, std::uint64_t resized) {
        const model_layout full = full_layout(c.before, c.store);
        const auto at = offsets_on(c, full, space);
        memory_card laid(bootfs::data_space_start + space);
        laid.write_whole(full_layout(c.before, c.store, &at), c.store);
        memory_card card(bootfs::data_space_start + resized);
        card.write(0, laid.bytes.data(), std::min(laid.bytes.size(), card.bytes.size()));
        return card;
    };
    auto check = [&](const search_case& c, std::uint64_t space) {
        memory_card card = card_of(c, space, space);
        const outcome refused = updated(card, c.after, c.store);
        if (refused.planned) return false;
        EXPECT_GT(refused.least, space);
        card = card_of(c, space, refused.least);
        const outcome at_least = updated(card, c.after, c.store);
        EXPECT_TRUE(at_least.planned) << "refused at the room it names";
        EXPECT_EQ(at_least.fault, "");
        card = card_of(c, space, refused.least - unit);
        const outcome below = updated(card, c.after, c.store);
        EXPECT_FALSE(below.planned) << "goes through a sector below the room it names";
        EXPECT_EQ(below.least, refused.least);
        return true;
    };
    search_case kernels;
    kernels.store = {{1, std::string(300000, 'a')},
                     {2, std::string(360000, 'b')},
                     {3, std::string(420000, 'c')},
                     {4, std::string(30000, 'f')},
                     {5, std::string(20000, 'd')}};
    kernels.before.slots[0] = {"current", "", {{'L', 1}, {'A', 4}, {'D', 5}}};
    kernels.before.slots[1] = {"previous", "", {{'L', 2}, {'A', 4}, {'D', 5}}};
    kernels.after = kernels.before;
    kernels.after.slots[0].images[0].second = 3;
    kernels.order = {0, 1, 2, 3};
    EXPECT_TRUE(check(kernels, 900 * 1024 - bootfs::data_space_start)) << "the 900 KiB card";
    int refusals = 0;
    for (std::uint32_t seed : seeds_to_check(60)) {
        const search_case c = case_of(seed);
        SCOPED_TRACE("replay with KELVO_SEED=" + std::to_string(seed) + ": " + c.describe());
        refusals += check(c, live_of(c));
        if (HasFailure()) break;
    }
    EXPECT_GT(refusals, 0);
}

// Every stop resumes: each state that a stop of an update can leave is a card on which the same
// update is planned again, and carried out with every state of it judged, leaves what a full
// write leaves. The cases are those of the search above where the planner turns down the plan it
// would take first, because a stop of it would leave a card the update cannot be planned on.
TEST(BootfsUpdateBound, EveryStopOfAnUpdateIsACardTheSameUpdatePlansAgain) {
    int planned = 0;
    for (std::uint32_t seed : {65u, 86u, 98u}) {
        const search_case c = case_of(seed);
        SCOPED_TRACE("KELVO_SEED=" + std::to_string(seed) + ": " + c.describe());
        const std::uint64_t needed = update_on(c, 1 << 20).needed;
        for (std::uint64_t space = live_of(c); space <= needed; space += unit) {
            SCOPED_TRACE("data space " + std::to_string(space / unit) + " sectors");
            const outcome o = update_on(c, space, true);
            planned += o.planned;
            EXPECT_EQ(o.fault, "");
        }
    }
    EXPECT_GT(planned, 0);
}

// Ranges that only the old entries name move too, copied from the card itself, and cost the bound
// nothing. Exhaustively over small sizes: a slot whose k ranges of x sectors alternate on the card
// with the k ranges of y sectors of a slot removed first, the free range at the end, and c new
// files of m sectors for the first slot; no file holds the bytes of either slot's old ranges.
// Where the holes the removed slot leaves are shorter than a new file, only moves of what the
// card alone holds join them, and the planner once had to count a largest payload less a sector
// more for each (k = 3, x = 1, y = 3, two files of 4: 19 sectors past the bound it meets now).
TEST(BootfsUpdateBound, RangesOnlyTheCardHoldsMoveAndCostTheBoundNothing) {
    int below_the_old_figure = 0, copied_on_the_card = 0;
    for (int k = 1; k <= 3; ++k)
        for (int x = 1; x <= 2; ++x)
            for (int m = 2; m <= 4; ++m)
                for (int y = 1; y <= m; ++y)
                    for (int c = 1; c <= 2; ++c) {
                        search_case sc;
                        model_slot main{"main", "", {}}, gone{"gone", "", {}};
                        const char letters[] = {'L', 'I', 'A', 'D'};
                        for (int i = 0; i < k; ++i) {
                            sc.store[1 + i] = std::string(std::size_t(x) * unit, char('a' + i));
                            sc.store[11 + i] = std::string(std::size_t(y) * unit, char('k' + i));
                            main.images.emplace_back(letters[i], 1 + i);
                            gone.images.emplace_back(letters[i], 11 + i);
                            sc.order.push_back(std::size_t(i));
                            sc.order.push_back(std::size_t(k + i));
                        }
                        sc.before.slots[0] = main;
                        sc.before.slots[1] = gone;
                        model_slot next{"main", "", {}};
                        for (int i = 0; i < c; ++i) {
                            sc.store[21 + i] = std::string(std::size_t(m) * unit, char('u' + i));
                            next.images.emplace_back(letters[i], 21 + i);
                        }
                        sc.after.slots[0] = next;
                        SCOPED_TRACE("k=" + std::to_string(k) + " x=" + std::to_string(x) +
                                     " y=" + std::to_string(y) + " m=" + std::to_string(m) +
                                     " c=" + std::to_string(c));
                        const std::uint64_t largest = std::uint64_t(std::max(m, y));
                        const std::uint64_t peak =
                            std::uint64_t(std::max(k * (x + y), k * x + c * m));
                        const std::uint64_t needed = (peak + 2 * largest - 1) * unit;
                        const std::uint64_t old_figure =
                            needed + std::uint64_t(k) * (largest - 1) * unit;
                        for (std::uint64_t d = std::uint64_t(k * (x + y)) * unit; d <= old_figure;
                             d += unit) {
                            const outcome o = update_on(sc, d);
                            EXPECT_EQ(o.needed, needed);
                            if (o.planned) {
                                EXPECT_EQ(o.fault, "") << d / unit << " sectors";
                                below_the_old_figure += d < old_figure;
                                copied_on_the_card += o.card_copies;
                            } else {
                                EXPECT_GT(o.needed, d) << "refused on a card that meets the bound";
                                EXPECT_GT(o.least, d) << "refused, and names the room it has";
                            }
                        }
                    }
    EXPECT_GT(below_the_old_figure, 0);
    EXPECT_GT(copied_on_the_card, 0) << "no plan copied a range only the card holds";
}

// The daily upgrade of two kernels: the bound is the peak and twice the largest payload less a
// sector, whatever the card holds that no file does. On a day of a new kernel and initramfs
// only, the rescue slot takes the kernel slot 0 had first and releases the oldest pair before the
// new pair is written. A new firmware and device tree, which both slots name, must be written
// before either switches, beside the oldest pair and the old firmware and device tree.
TEST(BootfsUpdateBound, ADailyUpgradesBoundIsItsPeakAndTwoLargestPayloads) {
    payload_store store;
    const std::uint64_t kernel = 100000, initramfs = 120000, firmware = 30000, tree = 40000;
    for (int day = 1; day <= 3; ++day) {
        store[10 * day + 1] = std::string(kernel, char('k' + day));
        store[10 * day + 2] = std::string(initramfs, char('i' + day));
    }
    store[3] = std::string(firmware, 'f');
    store[4] = std::string(tree, 'd');
    store[5] = std::string(firmware, 'F');
    store[6] = std::string(tree, 'D');
    auto day = [](int n, int fw, int dtb) {
        model_conf c;
        c.slots[0] = {"current", "", {{'L', 10 * n + 1}, {'I', 10 * n + 2}, {'A', fw}, {'D', dtb}}};
        c.slots[1] = {
            "previous", "", {{'L', 10 * n - 9}, {'I', 10 * n - 8}, {'A', fw}, {'D', dtb}}};
        return c;
    };
    const std::uint64_t pairs = 2 * (footprint(kernel) + footprint(initramfs));
    const std::uint64_t shared = footprint(firmware) + footprint(tree);
    const std::uint64_t largest = footprint(initramfs);
    struct case_ {
        const char* what;
        int firmware, tree;
        std::uint64_t peak;
    };
    const case_ cases[] = {
        {"a new kernel and initramfs", 3, 4, pairs + shared},
        {"and a new firmware", 5, 4, pairs + shared + footprint(firmware)},
        {"and a new firmware and device tree", 5, 6, pairs + 2 * shared},
    };
    for (const case_& c : cases) {
        SCOPED_TRACE(c.what);
        memory_card card(bootfs::data_space_start + 4 * (pairs + 2 * shared));
        card.write_whole(full_layout(day(2, 3, 4), store), store);
        bootfs::update_failure failure;
        const auto plan =
            plan_for(card, full_layout(day(3, c.firmware, c.tree), store), store, &failure);
        ASSERT_TRUE(plan);
        EXPECT_EQ(plan->bound.peak, c.peak);
        EXPECT_EQ(plan->bound.largest, largest);
        EXPECT_EQ(plan->bound.needed(), c.peak + 2 * largest - unit);
    }
}

// Cards laid out by hand, each at the data space the bound asks for. A card is its payloads in
// order from the data space's start, each "name:sectors", and "free" where its one free range
// lies; a slot names its images by those names (new ones are sized in `added`).
struct bound_row {
    const char* what;
    const char* card;
    const char* added;
    std::vector<std::pair<int, const char*>> before, after; // slot, "name: images"
    std::uint64_t space;                                    // in sectors
};

std::vector<std::string> words(const std::string& text) {
    std::istringstream in(text);
    std::vector<std::string> w;
    for (std::string s; in >> s;)
        w.push_back(s);
    return w;
}

outcome update_row(const bound_row& row) {
    payload_store store;
    std::map<std::string, int> id_of;
    std::vector<std::string> card_order;
    auto declare = [&](const std::string& sized) {
        const auto colon = sized.find(':');
        const int id = static_cast<int>(id_of.size()) + 1;
        id_of[sized.substr(0, colon)] = id;
        // Each payload a whole number of sectors, its bytes its own.
        std::string bytes(std::stoul(sized.substr(colon + 1)) * unit, char('a' + id % 26));
        bytes[0] = static_cast<char>(id);
        store[id] = std::move(bytes);
        return sized.substr(0, colon);
    };
    for (const std::string& w : words(row.card))
        card_order.push_back(w == "free" ? w : declare(w));
    for (const std::string& w : words(row.added))
        declare(w);
    auto conf = [&](const std::vector<std::pair<int, const char*>>& slots) {
        const char letters[] = {'L', 'I', 'A', 'D', '2', 'S'};
        model_conf c;
        for (const auto& [no, text] : slots) {
            auto w = words(text);
            model_slot s{w.front().substr(0, w.front().size() - 1), "", {}};
            for (std::size_t i = 1; i < w.size(); ++i)
                s.images.emplace_back(letters[i - 1], id_of.at(w[i]));
            c.slots[no] = s;
        }
        return c;
    };
    const model_conf before = conf(row.before), after = conf(row.after);
    const model_layout full = full_layout(before, store);
    std::uint64_t live = 0;
    for (const auto& p : full.payloads)
        live += footprint(p.length);
    const std::uint64_t space = row.space * unit;
    std::vector<std::uint64_t> at(full.payloads.size());
    std::uint64_t next = bootfs::data_space_start;
    for (const std::string& name : card_order) {
        if (name == "free") {
            next += space - live;
            continue;
        }
        const auto k = static_cast<std::size_t>(
            std::find(full.ids.begin(), full.ids.end(), id_of.at(name)) - full.ids.begin());
        at.at(k) = next;
        next += footprint(full.payloads[k].length);
    }
    memory_card card(bootfs::data_space_start + space);
    card.write_whole(full_layout(before, store, &at), store);
    return updated(card, after, store);
}

TEST(BootfsUpdateBound, CardsAtTheBoundWhereRangesOnlyTheCardHoldsMustMove) {
    const bound_row rows[] = {
        // The slot removed first leaves holes of one sector, each in front of a range that no
        // file holds (q) or of a kept payload of two. The free range takes three new files; the
        // fourth finds room only once the ranges in the way, those that no file holds among them,
        // are copied elsewhere on the card and the holes behind them join.
        {"ranges no file holds between the holes",
         "q1:1 g1:1 q2:1 g2:1 q3:1 g3:1 "
         "k1:2 h1:1 k2:2 h2:1 k3:2 h3:1 k4:2 h4:1 k5:2 h5:1 k6:2 free",
         "n1:2 n2:2 n3:2 n4:2",
         {{0, "q: q1 q2 q3"},
          {1, "k: k1 k2 k3 k4"},
          {2, "k: k5 k6"},
          {3, "g: g1 g2 g3 h1"},
          {4, "g: h2 h3 h4 h5"}},
         {{0, "q: n1 n2 n3 n4"}, {1, "k: k1 k2 k3 k4"}, {2, "k: k5 k6"}},
         26},
    };
    for (const bound_row& row : rows) {
        SCOPED_TRACE(row.what);
        const outcome o = update_row(row);
        EXPECT_EQ(o.needed, row.space * unit) << "the row is not at the bound";
        EXPECT_TRUE(o.planned) << "refused at the bound";
        EXPECT_TRUE(o.card_copies) << "no range that no file holds was moved";
        EXPECT_EQ(o.fault, "");
    }
}

} // namespace
} // namespace kt
