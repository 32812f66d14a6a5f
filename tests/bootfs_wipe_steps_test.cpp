// Other tools' magics that a forced write zeros: only the bytes the partition does not hold,
// after the superblock's barrier, closed by a barrier of their own.

#include "bootfs/data_space.h"
#include "bootfs/write_steps.h"

#include "range_rows.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

namespace kt {
namespace {

using bootfs::payload_range;
using bootfs::write_part;
using bootfs::write_step;

constexpr std::uint64_t meta = bootfs::data_space_start;
// One payload of 4000 bytes at the start of the data space.
const bootfs::payload_write kernel{0, 0, meta, 4000};
const std::vector<payload_range> held{{0, meta}, {meta, 4000}};

std::vector<write_step> full_write() {
    return bootfs::full_write_steps(bootfs::metadata{}, std::span(&kernel, 1), meta + 4096);
}

// The kernel copied, a barrier, and position 1 switched in one sector.
std::vector<write_step> update() {
    using bootfs::update_action;
    update_action copy, barrier, switched;
    copy.what = update_action::type::copy;
    copy.offset = meta;
    switched.what = update_action::type::switch_position;
    switched.position = bootfs::position_no::of_block(1);
    switched.to[0] = 1;
    switched.how = bootfs::switch_kind::one_sector;
    bootfs::update_plan u;
    u.actions = {copy, barrier, switched};
    return bootfs::update_steps(u, bootfs::block_bytes{}, std::span(&kernel, 1), 0);
}

// The byte ranges the wipe zeros, in the order written.
std::vector<payload_range> zeroed(const std::vector<write_step>& steps) {
    std::vector<payload_range> z;
    for (const write_step& s : steps)
        if (const auto* w = std::get_if<bootfs::bytes_write>(&s); w && w->is(write_part::wiped)) {
            EXPECT_TRUE(
                std::all_of(w->bytes.begin(), w->bytes.end(), [](auto b) { return b == 0; }));
            z.push_back({w->offset, w->bytes.size()});
        }
    return z;
}

TEST(BootfsWipeSteps, ZerosOnlyWhatThePartitionDoesNotHold) {
    struct wipe_case {
        const char* what;
        std::vector<between> magics;
        std::vector<between> zeros;
    };
    const wipe_case cases[] = {
        {"a magic in the metadata, which the write zeros anyway", {{0, 6}, {16384, 16390}}, {}},
        {"a magic inside a payload, which is the payload's", {{meta + 100, meta + 106}}, {}},
        {"a magic past the payloads", {{131072, 131078}}, {{131072, 131078}}},
        {"a magic at the end of the device", {{2031616, 2031620}}, {{2031616, 2031620}}},
        {"a magic across the payload's end",
         {{meta + 3996, meta + 4004}},
         {{meta + 4000, meta + 4004}}},
        {"a magic across the data space's start, then one found twice",
         {{meta - 2, meta + 2}, {131072, 131078}, {131072, 131078}},
         {{131072, 131078}}},
    };
    for (const wipe_case& c : cases) {
        SCOPED_TRACE(c.what);
        for (bool full : {true, false}) {
            std::vector<write_step> steps = full ? full_write() : update();
            bootfs::add_wipe_steps(steps, ranges(c.magics), held);
            EXPECT_EQ(zeroed(steps), ranges(c.zeros)) << (full ? "full write" : "update");
        }
    }
}

// The partition is durable before any magic goes, and the zeros are durable by the last barrier:
// a full write's superblock gets a barrier of its own, the commit's comes after the zeros.
TEST(BootfsWipeSteps, ComeAfterTheSuperblocksBarrierAndEndInOne) {
    const std::vector<payload_range> magics{{131072, 6}, {2031616, 4}};
    struct order_case {
        const char* what;
        std::vector<write_step> steps;
        bool commit; // the last barrier is the commit's
    };
    const order_case cases[] = {{"a full write", full_write(), true},
                                {"an update", update(), false}};
    for (const order_case& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<write_step> steps = c.steps;
        bootfs::add_wipe_steps(steps, magics, held);
        ASSERT_EQ(steps.size(), c.steps.size() + 3);
        // What came before is unchanged but for a full write's last barrier, which becomes the
        // superblock's own.
        const std::size_t n = c.steps.size();
        EXPECT_TRUE(std::equal(c.steps.begin(), c.steps.end() - 1, steps.begin()));
        const auto* before = std::get_if<bootfs::barrier>(&steps[n - 1]);
        ASSERT_TRUE(before);
        EXPECT_FALSE(before->commit) << "the executor leaves that one to the commit";
        const auto* first = std::get_if<bootfs::bytes_write>(&steps[n]);
        ASSERT_TRUE(first);
        EXPECT_TRUE(first->is(write_part::wiped));
        const auto* last = std::get_if<bootfs::barrier>(&steps.back());
        ASSERT_TRUE(last);
        EXPECT_EQ(last->commit, c.commit);
    }
    // Nothing to zero: the list is left as it was.
    std::vector<write_step> steps = full_write();
    bootfs::add_wipe_steps(steps, std::vector<payload_range>{{10, 6}}, held);
    EXPECT_TRUE(steps == full_write());
}

} // namespace
} // namespace kt
