// A year of weekly kernel upgrades of a board left to itself, planned in process on a card in
// memory as the kernel hooks drive it: each week a new kernel and initramfs for slot 0, the pair
// before it kept in slot 1 and the files of the kernel before last deleted; in mid-week the
// newest initramfs rebuilt in place, so that the card holds bytes no file holds; now and then a
// new firmware or device tree. A refused update leaves the card as it was, and the next week
// starts from it. Every state of every update is judged by content, and the test works out
// itself the least room each update physically needs: no update is refused on a card with at
// least that room and a largest payload more.
//
// The sizes are a Debian board's, divided by KELVO_YEAR_SCALE (default 8, which keeps the runs
// short; 1 for the sizes themselves), the card's with them. KELVO_YEAR_FIGURES=1 prints, for each
// run, the refusals, the bytes moved against the bytes written, and the least room a refusal
// names against that bound; KELVO_YEAR_SPACES lists the data spaces, in MiB.

#include "random_source.h"
#include "update_model.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <ostream>

namespace kt {
namespace {

using bootfs::data_space_start;

std::uint64_t footprint(std::uint64_t n) {
    return bootfs::next_payload_offset(0, n);
}

struct year_job {
    const char* what;
    std::uint64_t kernel, initramfs; // bytes, each week within spread percent either way
    int spread;
    int firmware_every, device_tree_every; // weeks between new ones
    int weeks;
};

constexpr std::uint64_t MiB = 1 << 20;

// A week's payloads as numbers into one store; each has bytes of its own.
class board {
  public:
    board(const year_job& j, std::uint32_t seed, std::uint64_t scale)
        : j_(j), g_(seed), scale_(scale) {}

    // The configuration after the week's upgrade, or after the mid-week rebuild.
    model_conf upgrade() {
        pairs_.insert(pairs_.begin(), {add(sized(j_.kernel)), add(sized(j_.initramfs))});
        if (pairs_.size() > 2) pairs_.pop_back(); // the kernel before last is removed
        ++week_;
        if (firmware_ == 0 || week_ % j_.firmware_every == 0)
            firmware_ = add(sized(120000 / scale_ * scale_));
        if (device_tree_ == 0 || week_ % j_.device_tree_every == 0)
            device_tree_ = add(sized(60000 / scale_ * scale_));
        return conf();
    }
    model_conf rebuild() {
        pairs_.front().second = add(sized(j_.initramfs));
        return conf();
    }

    // Drops the bytes that neither configuration names.
    void forget_all_but(const model_conf& a, const model_conf& b) {
        std::set<int> kept;
        for (const model_conf* c : {&a, &b})
            for (const auto& [no, s] : c->slots)
                for (const auto& image : s.images)
                    kept.insert(image.second);
        for (auto it = store.begin(); it != store.end();)
            it = kept.count(it->first) ? std::next(it) : store.erase(it);
    }

    payload_store store;

  private:
    std::uint64_t sized(std::uint64_t n) {
        const auto spread = static_cast<int>(n * static_cast<std::uint64_t>(j_.spread) / 100);
        return static_cast<std::uint64_t>(static_cast<std::int64_t>(n) +
                                          g_.between(-spread, spread)) /
               scale_;
    }
    int add(std::uint64_t n) {
        // Bytes of their own, cheap to make: a stamp of the number every 4 KiB.
        std::string bytes(n, '\0');
        const std::string stamp = "payload " + std::to_string(++last_) + " ";
        for (std::size_t i = 0; i < bytes.size(); i += 4096)
            bytes.replace(i, std::min(stamp.size(), bytes.size() - i), stamp, 0,
                          std::min(stamp.size(), bytes.size() - i));
        store[last_] = std::move(bytes);
        return last_;
    }
    model_conf conf() const {
        model_conf c;
        c.device_id = "board-7";
        for (std::size_t i = 0; i < pairs_.size(); ++i)
            c.slots[static_cast<int>(i)] = {i == 0 ? "Debian" : "Debian (previous)",
                                            "root=/dev/mmcblk0p2 ro quiet",
                                            {{'L', pairs_[i].first},
                                             {'I', pairs_[i].second},
                                             {'A', firmware_},
                                             {'D', device_tree_}}};
        return c;
    }

    const year_job& j_;
    random_source g_;
    std::uint64_t scale_;
    int week_ = 0, last_ = 0, firmware_ = 0, device_tree_ = 0;
    std::vector<std::pair<int, int>> pairs_;
};

// The physical least room of an update, worked out from the configurations alone: over every
// order of the positions that change, each old or new at each stop, the least peak of the
// payloads that must lie on the card at once, each counted once and rounded up to 512.
struct least_room {
    std::uint64_t peak = 0, largest = 0;
};

least_room least_room_of(const model_conf& card, const model_conf& after,
                         const payload_store& store) {
    std::array<std::set<int>, bootfs::n_positions> before_ids, after_ids;
    auto ids = [](const model_conf& c, std::array<std::set<int>, bootfs::n_positions>& out) {
        for (const auto& [no, s] : c.slots)
            for (const auto& image : s.images)
                out[static_cast<std::size_t>(no)].insert(image.second);
    };
    ids(card, before_ids);
    ids(after, after_ids);
    std::set<int> kept; // on the card and named after: live from the start
    for (const auto& a : after_ids)
        for (int id : a)
            for (const auto& b : before_ids)
                if (b.count(id)) kept.insert(id);
    std::vector<std::size_t> changing;
    for (std::size_t p = 0; p < before_ids.size(); ++p) {
        const bool in_before = card.slots.count(static_cast<int>(p)) != 0;
        const bool in_after = after.slots.count(static_cast<int>(p)) != 0;
        if (in_before != in_after || before_ids[p] != after_ids[p]) changing.push_back(p);
    }
    auto weight = [&](const std::set<int>& s) {
        std::uint64_t n = 0;
        for (int id : s)
            n += footprint(store.at(id).size());
        return n;
    };
    least_room r;
    for (const auto& set : {before_ids, after_ids})
        for (const auto& s : set)
            for (int id : s)
                r.largest = std::max(r.largest, footprint(store.at(id).size()));
    r.peak = std::numeric_limits<std::uint64_t>::max();
    std::sort(changing.begin(), changing.end());
    do {
        std::vector<bool> switched(bootfs::n_positions, false);
        std::uint64_t peak = 0;
        for (std::size_t next : changing) {
            std::set<int> live = kept;
            for (std::size_t p = 0; p < switched.size(); ++p)
                for (int id : switched[p] ? after_ids[p] : before_ids[p])
                    live.insert(id);
            live.insert(after_ids[next].begin(), after_ids[next].end());
            peak = std::max(peak, weight(live));
            switched[next] = true;
        }
        r.peak = std::min(r.peak, peak);
    } while (std::next_permutation(changing.begin(), changing.end()));
    return r;
}

struct year_figures {
    int updates = 0, refused = 0, refused_with_room = 0;
    int short_of_room = 0; // updates on a card below their least room and a largest payload
    std::uint64_t written = 0, moved = 0;
    std::uint64_t least_over_bound_max = 0; // the most a refusal's least room exceeds P_min + M
    double least_over_peak =
        0; // the most a refusal's least room exceeds P_min, in largest payloads
    std::string first_refusal;
};

// Runs the job's year on a card of the data space given; every refusal must be of a card below
// the least room and a largest payload, and name a data space larger than the card's.
year_figures run_year(const year_job& j, std::uint32_t seed, std::uint64_t data_space,
                      std::uint64_t scale) {
    board b(j, seed, scale);
    model_conf held = b.upgrade();
    memory_card card(data_space_start + data_space);
    card.write_whole(full_layout(held, b.store), b.store);
    year_figures f;
    for (int week = 1; week <= j.weeks && !::testing::Test::HasFatalFailure(); ++week) {
        for (bool mid_week : {true, false}) {
            SCOPED_TRACE("week " + std::to_string(week) + (mid_week ? ", mid-week" : ""));
            const model_conf after = mid_week ? b.rebuild() : b.upgrade();
            const least_room least = least_room_of(held, after, b.store);
            const model_layout l = full_layout(after, b.store);
            bootfs::update_failure failure;
            auto plan = plan_for(card, l, b.store, &failure);
            ++f.updates;
            f.short_of_room += data_space < least.peak + least.largest;
            if (!plan) {
                ++f.refused;
                const std::uint64_t needed = failure.least_end - data_space_start;
                EXPECT_GT(needed, data_space) << "refused, and names the room the card has";
                if (data_space >= least.peak + least.largest) {
                    ++f.refused_with_room;
                    ADD_FAILURE() << "refused on a card of " << data_space << " bytes, which has "
                                  << least.peak << " and a largest payload of " << least.largest
                                  << (failure.unresumable ? " (a stop would not resume)" : "");
                }
                if (needed > least.peak)
                    f.least_over_peak =
                        std::max(f.least_over_peak, static_cast<double>(needed - least.peak) /
                                                        static_cast<double>(least.largest));
                if (needed > least.peak + least.largest)
                    f.least_over_bound_max =
                        std::max(f.least_over_bound_max, needed - least.peak - least.largest);
                if (f.first_refusal.empty())
                    f.first_refusal = "week " + std::to_string(week) + (mid_week ? " mid" : "");
                b.forget_all_but(held, after);
                continue;
            }
            f.written += plan->bytes_written;
            f.moved += plan->bytes_moved;
            const judge judged(card, after, b.store);
            const std::string fault = carry_out(card, *plan, l, b.store, judged);
            EXPECT_EQ(fault, "");
            EXPECT_EQ(differs_from_full_write(card, after, b.store), "");
            if (!fault.empty()) return f;
            held = after;
            b.forget_all_but(held, after);
        }
    }
    return f;
}

struct year_case {
    const year_job* job;
    std::uint64_t data_space;
    std::uint32_t seed;
};

std::uint64_t scale() {
    const char* s = std::getenv("KELVO_YEAR_SCALE");
    return s ? std::max(1ul, std::strtoul(s, nullptr, 10)) : 8;
}

const year_job debian{"Debian", 13000000, 11000000, 20, 13, 9, 52};
const year_job cloud{"DebianCloud", 14200000, 13900000, 3, 13, 9, 52};

// The case's name stands for it in the test's name and its failures.
void PrintTo(const year_case& c, std::ostream* out) {
    *out << c.job->what << " on " << c.data_space / MiB << " MiB, seed " << c.seed;
}

class BootfsUpdateYear : public ::testing::TestWithParam<year_case> {};

TEST_P(BootfsUpdateYear, WeeklyUpgradesAreRefusedOnlyBelowTheLeastRoomAndAPayload) {
    const year_case& c = GetParam();
    const std::uint64_t n = scale();
    const year_figures f = run_year(*c.job, c.seed, c.data_space / n, n);
    if (std::getenv("KELVO_YEAR_FIGURES"))
        std::printf(
            "%s seed %u, %llu MiB: %d of %d refused (%d with the room, %d short of it), "
            "first %s; "
            "%llu moved of %llu written (%.1f %%); least room over P_min + M by at most "
            "%llu, over P_min by at most %.2f M\n",
            c.job->what, c.seed, static_cast<unsigned long long>(c.data_space / MiB), f.refused,
            f.updates, f.refused_with_room, f.short_of_room,
            f.first_refusal.empty() ? "none" : f.first_refusal.c_str(),
            static_cast<unsigned long long>(f.moved * n),
            static_cast<unsigned long long>(f.written * n),
            f.written ? 100.0 * static_cast<double>(f.moved) / static_cast<double>(f.written) : 0.0,
            static_cast<unsigned long long>(f.least_over_bound_max * n), f.least_over_peak);
    EXPECT_EQ(f.refused_with_room, 0);
}

// The data spaces, in MiB: 64, 80 and 96, or those KELVO_YEAR_SPACES lists ("64,72,...").
std::vector<std::uint64_t> data_spaces() {
    std::vector<std::uint64_t> spaces;
    const char* list = std::getenv("KELVO_YEAR_SPACES");
    for (const char* p = list ? list : "64,80,96"; *p;) {
        char* end = nullptr;
        spaces.push_back(std::strtoull(p, &end, 10) * MiB);
        p = *end == ',' ? end + 1 : end;
    }
    return spaces;
}

std::vector<year_case> year_cases() {
    std::vector<year_case> cases;
    for (const year_job* j : {&debian, &cloud})
        for (std::uint64_t space : data_spaces())
            for (std::uint32_t seed : seeds_to_check(2))
                cases.push_back({j, space, seed});
    return cases;
}

std::string case_name(const ::testing::TestParamInfo<year_case>& c) {
    return std::string(c.param.job->what) + "_" + std::to_string(c.param.data_space / MiB) +
           "MiB_seed" + std::to_string(c.param.seed);
}

INSTANTIATE_TEST_SUITE_P(Boards, BootfsUpdateYear, ::testing::ValuesIn(year_cases()), case_name);

} // namespace
} // namespace kt
