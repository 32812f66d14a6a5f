// Where payloads go in the data space, with and without ranges already taken, the 4 GiB limit
// of 32-bit offsets and lengths, and which positions file lists take.

#include "bootfs/placement.h"

#include "range_rows.h"

#include <gtest/gtest.h>

#include <map>
#include <vector>

namespace kt {
namespace {

using bootfs::payload_range;

// Widened before the shift, as shifting a 32-bit int by 32 is undefined.
constexpr std::uint64_t GiB4 = std::uint64_t{1} << 32;

// offsets has one entry for each length, in the same order. occupied holds pairs of a first byte
// and an exclusive end, in whatever order the case wants to try.
struct placement_case {
    const char* what;
    std::vector<std::uint64_t> lengths;
    std::vector<between> occupied;
    std::vector<std::uint64_t> offsets;
    std::uint64_t end;
};

void expect_placements(const std::vector<placement_case>& cases) {
    for (const placement_case& c : cases) {
        SCOPED_TRACE(c.what);
        // No case has that many payloads, so 12345 cannot be a real index, and finding it
        // unchanged afterwards proves that nothing was written.
        bootfs::placement_failure failure{12345};
        auto p = bootfs::place_payloads(c.lengths, ranges(c.occupied), &failure);
        // An assertion that leaves the function, because p is dereferenced below. The rows after a
        // failed one are then not run.
        ASSERT_TRUE(p.has_value()) << "failed at payload " << failure.payload;
        EXPECT_EQ(p->offsets, c.offsets);
        EXPECT_EQ(p->end, c.end);
        // The end is rounded up to a multiple of 512 even after a last payload that stops short of
        // one.
        EXPECT_EQ(p->end % 512, 0u);
        EXPECT_EQ(failure.payload, 12345u) << "a placement that succeeds reports no failure";
    }
}

// As a full write lays them: one after another from 67584, each on the next multiple of 512.
TEST(BootfsPlacement, NothingOccupiedLaysPayloadsInOrder) {
    // In the second row 1000 bytes from 67584 end at 68584, rounded up to 68608; 512 more reach
    // 69120, and the single byte there moves the end to 69632. An empty payload gets the current
    // offset and advances nothing, so it can share its offset with the next one.
    expect_placements({
        {"no payloads", {}, {}, {}, 67584},
        {"1000 bytes, then 512, then 1", {1000, 512, 1}, {}, {67584, 68608, 69120}, 69632},
        {"multiples of 512 follow directly", {512, 1024, 512}, {}, {67584, 68096, 69120}, 69632},
        {"an empty payload alone", {0}, {}, {67584}, 67584},
        {"an empty payload takes the next one's offset",
         {1000, 0, 5},
         {},
         {67584, 68608, 68608},
         69120},
        {"an empty payload last takes the end", {5, 0}, {}, {67584, 68096}, 68096},
        {"empty payloads first", {0, 0, 512}, {}, {67584, 67584, 67584}, 68096},
    });
}

// Each payload takes the lowest multiple of 512 where it meets no taken range, however the
// ranges are given.
TEST(BootfsPlacement, OccupiedRangesAreSteppedAround) {
    // The search starts from the beginning of the data space for each payload: 4096 bytes do not
    // fit before 68096 and go to 69120, yet the 512 after them still take 67584. The end is then
    // 73216, the highest one, not that of the last payload placed. An empty payload is not
    // searched for: it takes the rounded end of the one before, even where a range is taken.
    expect_placements({
        {"fits exactly before a range", {1024}, {{68608, 69632}}, {67584}, 68608},
        {"one byte too long for the gap", {1025}, {{68608, 69632}}, {69632}, 71168},
        {"after a range that ends off a multiple of 512", {100}, {{67584, 68000}}, {68096}, 68608},
        {"ranges unsorted: the gap between them",
         {512, 512},
         {{70000, 71000}, {67584, 68096}},
         {68096, 68608},
         69120},
        {"ranges unsorted: too long for the gap",
         {2000},
         {{70000, 71000}, {67584, 68096}},
         {71168},
         73216},
        {"a range inside another", {100}, {{67584, 69000}, {68000, 68500}}, {69120}, 69632},
        {"ranges that cross, unsorted", {100}, {{68000, 70000}, {67584, 68100}}, {70144}, 70656},
        {"an empty range takes nothing", {100}, {{67584, 67584}}, {67584}, 68096},
        {"a range in the metadata takes nothing of the data space",
         {100},
         {{0, 67584}},
         {67584},
         68096},
        {"placed payloads are taken too",
         {1000, 512, 512},
         {{68608, 69120}},
         {67584, 69120, 69632},
         70144},
        {"a later payload fills an earlier gap",
         {4096, 512},
         {{68096, 69000}},
         {69120, 67584},
         73216},
        {"an empty payload follows the one before, taken or not",
         {100, 0},
         {{68096, 69632}},
         {67584, 68096},
         68096},
        {"the end is of the payloads, not of the ranges",
         {512},
         {{100000, 200000}},
         {67584},
         68096},
    });
}

TEST(BootfsPlacement, PayloadsMustStartAndEndBelow4GiB) {
    // Start and length each have to stay below 4 GiB, but the last payload may run past it: 4 GiB
    // - 1 bytes from 67584 are accepted.
    expect_placements({
        {"the longest payload", {GiB4 - 1}, {}, {67584}, GiB4 + 67584},
        {"the last start below 4 GiB", {GiB4 - 67584 - 512, 512}, {}, {67584, GiB4 - 512}, GiB4},
        {"after a range up to just below 4 GiB", {10}, {{67584, GiB4 - 512}}, {GiB4 - 512}, GiB4},
    });

    struct case_ {
        const char* what;
        std::vector<std::uint64_t> lengths;
        std::vector<between> occupied;
        // Index of the payload to be blamed, which is not always the one that finds no room.
        std::size_t failing;
    };
    // In the third row the second payload starts at 4 GiB - 512 and its 1000 bytes run past 4 GiB,
    // leaving no start for the third; the second is blamed. If it ends exactly at 4 GiB, as in the
    // row before, the third is blamed, and so is a third that is itself too long. In the last row
    // 67584 + (2^64 - 1) wraps to 67583, which would seem to fit before the range at 68096.
    const case_ cases[] = {
        {"a payload of 4 GiB", {GiB4}, {}, 0},
        {"a payload that would start at 4 GiB", {GiB4 - 67584 - 512, 512, 1}, {}, 2},
        {"the payload before it runs past 4 GiB", {GiB4 - 67584 - 600, 1000, 1}, {}, 1},
        {"past 4 GiB, then one 4 GiB long", {GiB4 - 67584 - 600, 1000, GiB4}, {}, 2},
        {"an empty payload that would start at 4 GiB", {GiB4 - 67584, 0}, {}, 1},
        {"a range up to 4 GiB", {1}, {{67584, GiB4}}, 0},
        {"the first of several that fail", {1, GiB4, GiB4 + 1}, {}, 1},
        {"a length whose end wraps around", {~std::uint64_t{0}}, {{68096, 70000}}, 0},
    };
    for (const case_& c : cases) {
        SCOPED_TRACE(c.what);
        bootfs::placement_failure failure{12345};
        EXPECT_FALSE(bootfs::place_payloads(c.lengths, ranges(c.occupied), &failure).has_value());
        EXPECT_EQ(failure.payload, c.failing);
        // The failure argument is optional, and leaving it out must give the same result.
        EXPECT_FALSE(bootfs::place_payloads(c.lengths, ranges(c.occupied)).has_value());
    }
}

// Configurations keep their own slot; files fill the free positions in ascending order, 51 to
// a block.
TEST(BootfsPlacement, AssignPositions) {
    // Index of the first file in the block and the number of files there, counted over all files.
    struct file_list {
        std::size_t first, n;
    };
    struct case_ {
        const char* what;
        std::vector<int> used;
        std::size_t n_files;
        std::map<int, file_list> lists; // every other unused slot stays empty
        std::size_t unlisted;
    };
    std::vector<int> all, all_but_7;
    for (int slot = 0; slot < 32; ++slot) {
        all.push_back(slot);
        if (slot != 7) all_but_7.push_back(slot);
    }
    // With slots 0 and 2 used, 60 files split into 51 in slot 1 and 9, from index 51, in slot 3.
    // Files that find no free block are counted in unlisted: 60 - 51 = 9 when only slot 7 is free.
    const case_ cases[] = {
        {"slots 0 and 2 used, 60 files", {0, 2}, 60, {{1, {0, 51}}, {3, {51, 9}}}, 0},
        {"all but slot 7 used, 60 files", all_but_7, 60, {{7, {0, 51}}}, 9},
        {"all 32 used", all, 60, {}, 60},
        {"all 32 used, no files", all, 0, {}, 0},
        {"nothing", {}, 0, {}, 0},
        {"exactly one block of files", {}, 51, {{0, {0, 51}}}, 0},
        {"one file more", {}, 52, {{0, {0, 51}}, {1, {51, 1}}}, 0},
        {"one file more than 32 blocks hold",
         {},
         32 * 51 + 1,
         [] {
             // Built in a lambda called on the spot: all 32 slots are full, slot n starting at
             // file 51 * n, which leaves one of the 1633 files over.
             std::map<int, file_list> lists;
             for (int slot = 0; slot < 32; ++slot)
                 lists[slot] = {51 * static_cast<std::size_t>(slot), 51};
             return lists;
         }(),
         1},
    };
    for (const case_& c : cases) {
        SCOPED_TRACE(c.what);
        // The braces set every flag to false; without them the slots not named by the case would
        // be indeterminate.
        std::array<bool, bootfs::n_positions> used{};
        for (int slot : c.used)
            used[static_cast<std::size_t>(slot)] = true;
        bootfs::positions_plan plan = bootfs::assign_positions(used, c.n_files);
        EXPECT_EQ(plan.unlisted, c.unlisted);
        // All slots are checked, not just those the case names, so a list in a slot that should
        // stay empty is noticed too.
        for (int slot = 0; slot < 32; ++slot) {
            SCOPED_TRACE(slot);
            const bootfs::position_plan& p = plan.positions[static_cast<std::size_t>(slot)];
            auto list = c.lists.find(slot);
            if (used[static_cast<std::size_t>(slot)]) {
                EXPECT_EQ(p.use, bootfs::position_use::configuration);
            } else if (list != c.lists.end()) {
                EXPECT_EQ(p.use, bootfs::position_use::file_list);
                EXPECT_EQ(p.first_file, list->second.first);
                EXPECT_EQ(p.n_files, list->second.n);
            } else {
                EXPECT_EQ(p.use, bootfs::position_use::empty);
            }
        }
    }
}

} // namespace
} // namespace kt
