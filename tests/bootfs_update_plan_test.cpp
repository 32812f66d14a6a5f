// The update's plan, run in process on a card in memory: daily upgrades over a thousand
// configurations, each state a power cut can leave judged as a boot loader reads it, the bound
// the plan is sure to meet, and what the plan keeps, moves and switches.

#include "daily_job.h"
#include "random_source.h"
#include "update_model.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>

namespace kt {
namespace {

using bootfs::update_action;

class generator : public random_source {
  public:
    using random_source::random_source;
    template <typename Map> auto pick(Map& m) {
        auto it = m.begin();
        std::advance(it, between(0, static_cast<int>(m.size()) - 1));
        return it;
    }
};

// A job's configurations day by day, as model values over one store of payloads.
class upgrader {
  public:
    upgrader(const daily_job& d, std::uint32_t seed) : d_(d), g_(seed) {}

    model_conf next() {
        ++day_;
        pairs_.insert(pairs_.begin(),
                      {add(g_.between(d_.kernel.first, d_.kernel.second), 'K'),
                       add(g_.between(d_.initramfs.first, d_.initramfs.second), 'I')});
        if (pairs_.size() > static_cast<std::size_t>(d_.kept)) pairs_.pop_back();
        if (firmware_ == 0 || (d_.firmware_every && day_ % d_.firmware_every == 0))
            firmware_ = add(g_.between(2000, 4000), 'F');
        if (device_tree_ == 0 || (d_.device_tree_every && day_ % d_.device_tree_every == 0))
            device_tree_ = add(g_.between(700, 1500), 'D');
        model_conf c;
        c.device_id = "board-7";
        for (std::size_t i = 0; i < pairs_.size(); ++i)
            c.slots[static_cast<int>(i)] = {i == 0 ? "current" : "previous " + std::to_string(i),
                                            "console=ttyS0 root=/dev/mmcblk0p2",
                                            {{'L', pairs_[i].first},
                                             {'I', pairs_[i].second},
                                             {'A', firmware_},
                                             {'D', device_tree_}}};
        if (files_.empty())
            for (int i = 0; i < d_.files; ++i)
                files_.emplace("extra-" + std::to_string(1000 + i), add(g_.between(1, 1200), 'x'));
        else if (d_.files && g_.chance(30))
            g_.pick(files_)->second = add(g_.between(1, 1200), 'x');
        c.files.assign(files_.begin(), files_.end());
        return c;
    }

    payload_store store;

  private:
    int add(int size, char first) {
        std::string bytes(static_cast<std::size_t>(size), '\0');
        bytes[0] = first;
        // A xorshift from a seed the source picks: random enough, and cheap for a thousand days.
        auto x = static_cast<std::uint32_t>(g_.between(1, 1 << 30));
        for (std::size_t i = 1; i < bytes.size(); ++i) {
            x ^= x << 13;
            x ^= x >> 17;
            x ^= x << 5;
            bytes[i] = static_cast<char>(x);
        }
        store[++last_] = std::move(bytes);
        return last_;
    }

    const daily_job& d_;
    generator g_;
    int day_ = 0, last_ = 0, firmware_ = 0, device_tree_ = 0;
    std::vector<std::pair<int, int>> pairs_;
    std::map<std::string, int> files_;
};

// Each upgrade is planned on the card and carried out, every state on the way judged. The plan
// may refuse only where the bound it states is not met; then the card is the one before. Every
// card left equals a full write of its configuration.
TEST(BootfsUpdatePlan, DailyUpgradesStayBootableAndAreRefusedOnlyBelowTheBound) {
    // The first is the card of a 40 MiB boot partition at 1/256 of its sizes.
    const daily_job scenarios[] = {
        {"two pairs, as on a 40 MiB card",
         160 << 10,
         {15000, 17500},
         {25000, 28000},
         2,
         40,
         90,
         0,
         1000},
        {"three pairs, firmware often",
         200 << 10,
         {12000, 20000},
         {15000, 30000},
         3,
         5,
         7,
         0,
         1000},
        {"one pair, sizes that vary much", 96 << 10, {500, 14000}, {500, 9000}, 1, 3, 0, 0, 1000},
        {"two pairs and extra files", 160 << 10, {6000, 9000}, {8000, 12000}, 2, 11, 13, 60, 300},
        {"tight: refusals expected", 60 << 10, {8000, 12000}, {8000, 14000}, 2, 4, 4, 0, 300},
    };
    int moved = 0; // upgrades that moved a payload, which only some scenarios need
    for (std::uint32_t seed : seeds_to_check(1))
        for (const daily_job& d : scenarios) {
            SCOPED_TRACE(std::string(d.what) + "; replay with KELVO_SEED=" + std::to_string(seed));
            upgrader up(d, seed);
            model_conf before = up.next();
            memory_card card(bootfs::data_space_start + d.data_space);
            card.write_whole(full_layout(before, up.store), up.store);
            int refused = 0;
            for (int day = 1; day < d.upgrades; ++day) {
                SCOPED_TRACE("upgrade " + std::to_string(day));
                const model_conf after = up.next();
                const model_layout l = full_layout(after, up.store);
                bootfs::update_failure failure;
                auto plan = plan_for(card, l, up.store, &failure);
                if (!plan) {
                    ++refused;
                    // The card is rewritten whole, as the refusal says.
                    card.write_whole(l, up.store);
                    before = after;
                    continue;
                }
                moved += plan->bytes_moved != 0;
                const judge j(card, after, up.store);
                ASSERT_EQ(carry_out(card, *plan, l, up.store, j), "");
                ASSERT_EQ(differs_from_full_write(card, after, up.store), "");
                before = after;
            }
            if (std::string(d.what).starts_with("tight"))
                EXPECT_GT(refused, 0) << "the scenario tests no refusal";
            else
                EXPECT_EQ(refused, 0);
        }
    EXPECT_GT(moved, 0) << "no upgrade moved a payload";
}

// File lists that move between positions: every file both layouts list stays listed by a marked
// position at every stop, whatever order of switches that takes.
TEST(BootfsUpdatePlan, FileListsThatShiftKeepEveryFileListed) {
    payload_store store;
    std::vector<std::pair<std::string, int>> files;
    for (int i = 0; i < 110; ++i) {
        store[100 + i] =
            "file " + std::to_string(i) + std::string(static_cast<std::size_t>(i), '.');
        files.emplace_back("f" + std::to_string(1000 + i), 100 + i);
    }
    store[1] = std::string(3000, 'K');
    store[2] = std::string(2000, 'L');
    const model_slot main{"main", "", {{'L', 1}}}, other{"other", "", {{'L', 2}}};
    auto with_front_files = [&] {
        auto f = files;
        f.insert(f.begin(), {{"a0", 1}, {"a1", 2}});
        return f;
    };
    struct shift {
        const char* what;
        model_conf before, after;
        bool reversed; // the card's first two lists swapped, as no compiler lays them
    };
    const shift shifts[] = {
        {"a slot added where the first list was",
         {"", {{0, main}}, files},
         {"", {{0, main}, {1, other}}, files},
         false},
        {"a slot removed before the lists",
         {"", {{0, main}, {1, other}}, files},
         {"", {{0, main}}, files},
         false},
        {"files added at the front of the byte order",
         {"", {{0, main}}, files},
         {"", {{0, main}}, with_front_files()},
         false},
        {"lists that must cross: one is copied to a free position first",
         {"", {{0, main}}, files},
         {"", {{0, main}}, files},
         true},
    };
    for (const shift& sh : shifts) {
        SCOPED_TRACE(sh.what);
        memory_card card(1 << 20);
        card.write_whole(full_layout(sh.before, store), store);
        if (sh.reversed) {
            bootfs::metadata m = card.blocks();
            std::swap(m[2], m[3]);
            card.write(0, m.data(), sizeof m);
        }
        const model_layout l = full_layout(sh.after, store);
        bootfs::update_failure failure;
        auto plan = plan_for(card, l, store, &failure);
        ASSERT_TRUE(plan);
        const judge j(card, sh.after, store);
        EXPECT_EQ(carry_out(card, *plan, l, store, j), "");
        EXPECT_EQ(differs_from_full_write(card, sh.after, store), "");
    }
}

// Each position is switched the smallest way that keeps it old or new, and each payload is
// kept, written or moved as the room on the card needs; every state on the way is judged too.
TEST(BootfsUpdatePlan, EachSwitchIsAsSmallAsItCanBeAndPayloadsMoveOnlyForRoom) {
    using bootfs::payload_fate;
    using bootfs::switch_kind;
    payload_store store;
    auto bytes = [&](int id, std::size_t n) {
        store[id] = std::string(n, static_cast<char>('a' + id));
    };
    bytes(1, 10240); // k1
    bytes(2, 2048);  // firmware
    bytes(3, 10240); // k0
    bytes(4, 1024);  // device tree
    bytes(5, 10752); // k2, a little longer than k1
    bytes(6, 10240); // k1 again, other bytes
    std::vector<std::pair<std::string, int>> files;
    for (int i = 0; i < 60; ++i) {
        store[100 + i] = "file " + std::to_string(i);
        files.emplace_back("f" + std::to_string(1000 + i), 100 + i);
    }
    auto slot = [](const char* name, int kernel, std::string args = "") {
        return model_slot{name, std::move(args), {{'L', kernel}, {'A', 2}, {'D', 4}}};
    };
    auto plain_slot = [](const char* name, int kernel) {
        return model_slot{name, "", {{'L', kernel}, {'A', 2}}};
    };
    auto with_file = [&](int entry, int id) {
        auto f = files;
        f[static_cast<std::size_t>(entry)].second = id;
        return f;
    };
    store[200] = "file 40, new bytes";
    struct case_ {
        const char* what;
        model_conf before, after;
        std::uint64_t data_space;
        std::map<int, switch_kind> switches; // by block, the kind of its last switch
        std::map<int, payload_fate> fates;   // by payload number
    };
    const case_ cases[] = {
        {"a new kernel: its entry lies in the first sector",
         {"", {{0, slot("main", 1)}}, {}},
         {"", {{0, slot("main", 5)}}, {}},
         1 << 20,
         {{1, switch_kind::one_sector}},
         {{5, payload_fate::written}, {2, payload_fate::kept}, {4, payload_fate::kept}}},
        {"a changed file whose entry lies in the fourth sector of its list",
         {"", {{0, slot("main", 1)}}, files},
         {"", {{0, slot("main", 1)}}, with_file(40, 200)},
         1 << 20,
         {{2, switch_kind::one_sector}},
         {{200, payload_fate::written}, {1, payload_fate::kept}}},
        // The only configuration goes through its moment without a magic while a copy of it in
        // a free position is marked, which is cleared again after.
        {"boot arguments that grow across sectors",
         {"", {{0, slot("main", 1, "quiet")}}, {}},
         {"", {{0, slot("main", 1, std::string(900, 'x'))}}, {}},
         1 << 20,
         {{1, switch_kind::whole}, {2, switch_kind::whole}},
         {{1, payload_fate::kept}}},
        // The rescue slot takes slot 0's kernel and frees k0's range first; k2 fits only once
        // the device tree behind that range is moved into it, by a switch that only moves a
        // range.
        {"a new kernel that fits once the device tree has moved",
         {"", {{0, plain_slot("main", 1)}, {1, slot("rescue", 3)}}, {}},
         {"", {{0, plain_slot("main", 5)}, {1, slot("rescue", 1)}}, {}},
         10240 + 2048 + 10240 + 1024 + 1024,
         {{1, switch_kind::one_sector}, {2, switch_kind::one_sector}},
         {{5, payload_fate::written},
          {1, payload_fate::kept},
          {4, payload_fate::moved},
          {2, payload_fate::kept}}},
    };
    for (const case_& c : cases) {
        SCOPED_TRACE(c.what);
        memory_card card(bootfs::data_space_start + c.data_space);
        card.write_whole(full_layout(c.before, store), store);
        const model_layout l = full_layout(c.after, store);
        bootfs::update_failure failure;
        auto plan = plan_for(card, l, store, &failure);
        if (!plan) FAIL() << "refused: needs " << failure.bound.needed();
        std::map<int, switch_kind> last;
        for (const update_action& a : plan->actions) {
            if (a.what != update_action::type::switch_position) continue;
            last[a.position->block()] = a.how;
            if (a.how == switch_kind::one_sector) {
                EXPECT_EQ(bootfs::differing_sectors(a.from, a.to).size(), 1u);
            }
        }
        EXPECT_EQ(last, c.switches);
        for (const auto& [id, fate] : c.fates) {
            auto k = std::find(l.ids.begin(), l.ids.end(), id) - l.ids.begin();
            EXPECT_EQ(plan->payloads[static_cast<std::size_t>(k)].fate, fate) << "payload " << id;
        }
        const judge j(card, c.after, store);
        EXPECT_EQ(carry_out(card, *plan, l, store, j), "");
        EXPECT_EQ(differs_from_full_write(card, c.after, store), "");
    }
}

} // namespace
} // namespace kt
