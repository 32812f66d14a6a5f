// A position's switch as the library writes it, the one sequence that an update, the put-back of
// a failed --verify and the stops the planner checks all go by: every cut leaves the position old,
// new or unmarked, and the last barrier leaves it new.

#include "bootfs/encode.h"
#include "bootfs/partition_map.h"
#include "bootfs/write_steps.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

namespace kt {
namespace {

using bootfs::block_bytes;
using bootfs::switch_kind;

const bootfs::position_no at = *bootfs::position_no::of_slot(3);

block_bytes conf(const std::string& name, const std::string& boot_args) {
    const std::vector<bootfs::image_entry> kernel{
        {1, 'L', 'L', bootfs::find_type('L'), {bootfs::data_space_start, 4096}, {}}};
    return bootfs::to_block(bootfs::encode_conf(name, boot_args, kernel).value());
}

bool marked(const block_bytes& b) {
    const bootfs::position_kind kind = bootfs::decode_position(at, b).kind;
    return kind == bootfs::position_kind::configuration || kind == bootfs::position_kind::file_list;
}

// Every block a cut can leave while the steps run over `from`: at each barrier, any of the sectors
// the writes since the one before leave different. Ends with the block the steps leave.
std::vector<block_bytes> cut_blocks(block_bytes now, const std::vector<bootfs::metadata_step>& s) {
    std::vector<block_bytes> cuts;
    block_bytes next = now;
    for (const bootfs::metadata_step& step : s) {
        if (const auto* w = std::get_if<bootfs::bytes_write>(&step)) {
            EXPECT_EQ(w->switched(), at) << "a write that is not the switch's";
            EXPECT_GE(w->offset, at.offset());
            EXPECT_LE(w->offset + w->bytes.size(), at.offset() + bootfs::block_size);
            std::copy(w->bytes.begin(), w->bytes.end(),
                      next.begin() + static_cast<long>(w->offset - at.offset()));
            continue;
        }
        const auto sectors = bootfs::differing_sectors(now, next);
        for (unsigned subset = 1; subset < (1u << sectors.size()); ++subset) {
            block_bytes cut = now;
            for (std::size_t k = 0; k < sectors.size(); ++k)
                if (subset & (1u << k))
                    std::copy_n(next.begin() + static_cast<long>(sectors[k] * bootfs::sector_size),
                                bootfs::sector_size,
                                cut.begin() + static_cast<long>(sectors[k] * bootfs::sector_size));
            cuts.push_back(cut);
        }
        now = next;
    }
    EXPECT_EQ(now, next) << "writes after the last barrier";
    cuts.push_back(now);
    return cuts;
}

TEST(BootfsSwitchSteps, EveryCutLeavesThePositionOldNewOrUnmarked) {
    const block_bytes name_a = conf("Debian 6.1.1", std::string(900, 'a'));
    const block_bytes name_b = conf("Debian 6.1.2", std::string(900, 'b'));
    block_bytes foreign{};
    std::fill(foreign.begin() + 100, foreign.end(), 0xa5);
    struct switch_case {
        const char* what;
        block_bytes from, to;
        switch_kind how;
    };
    const switch_case cases[] = {
        {"a configuration renamed across its sectors", name_a, name_b, switch_kind::whole},
        {"a configuration cleared", name_a, block_bytes{}, switch_kind::whole},
        {"a free position given a configuration", block_bytes{}, name_b, switch_kind::whole},
        {"another tool's bytes, without a magic, replaced", foreign, name_b, switch_kind::whole},
        {"boot arguments changed within the first sector", conf("main", "a"), conf("main", "b"),
         switch_kind::one_sector},
    };
    for (const switch_case& c : cases) {
        SCOPED_TRACE(c.what);
        if (c.how == switch_kind::one_sector) {
            ASSERT_EQ(bootfs::differing_sectors(c.from, c.to).size(), 1u);
        }
        const auto steps = bootfs::switch_steps(at, c.from, c.to, c.how);
        ASSERT_FALSE(steps.empty());
        EXPECT_TRUE(std::holds_alternative<bootfs::barrier>(steps.back()));
        const std::vector<block_bytes> cuts = cut_blocks(c.from, steps);
        for (std::size_t k = 0; k < cuts.size(); ++k)
            EXPECT_TRUE(cuts[k] == c.from || cuts[k] == c.to || !marked(cuts[k]))
                << "cut " << k << " leaves a marked block of neither version";
        EXPECT_EQ(cuts.back(), c.to);
        // The stages the planner's stops and the tests' model go by are the steps' barriers.
        const std::vector<block_bytes> stages = bootfs::switch_stages(at, c.from, c.to, c.how);
        ASSERT_FALSE(stages.empty());
        EXPECT_EQ(stages.back(), c.to);
        EXPECT_EQ(stages.size(), static_cast<std::size_t>(
                                     std::count_if(steps.begin(), steps.end(), [](const auto& s) {
                                         return std::holds_alternative<bootfs::barrier>(s);
                                     })));
    }
}

// Where only the entries' ranges move, each sector that changes is written whole in one call,
// so that a cut leaves each old or new, and one barrier ends the switch.
TEST(BootfsSwitchSteps, ASwitchOfMovedRangesWritesEachSectorThatChangesOnce) {
    block_bytes from = conf("main", ""), to = from;
    to[1000] ^= 1;
    to[1700] ^= 1;
    const auto steps = bootfs::switch_steps(at, from, to, switch_kind::sectors);
    ASSERT_EQ(steps.size(), 3u);
    const std::uint64_t sectors[] = {1, 3};
    for (std::size_t k = 0; k < 2; ++k) {
        const auto* w = std::get_if<bootfs::bytes_write>(&steps[k]);
        ASSERT_TRUE(w);
        EXPECT_EQ(w->offset, at.offset() + sectors[k] * bootfs::sector_size);
        EXPECT_EQ(w->bytes.size(), bootfs::sector_size);
    }
    EXPECT_TRUE(std::holds_alternative<bootfs::barrier>(steps[2]));
}

} // namespace
} // namespace kt
