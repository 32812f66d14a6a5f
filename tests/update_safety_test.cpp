// An update in place keeps every configuration bootable: whatever stops it, each block position
// is its old block or its new one (or, for one position at a time, without its magic), and every
// block with a magic names bytes that hold its own version's payloads. The order of its writes
// and flushes is what makes that so, and is checked call by call.

#include "bootfs/in_place.h"
#include "bootfs/partition_map.h"
#include "card_view.h"
#include "fault_trace.h"
#include "harness.h"
#include "partition.h"

#include <fcntl.h>
#include <functional>
#include <gtest/gtest.h>
#include <map>
#include <unistd.h>

namespace kt {
namespace {

// An update that takes every path a switch can: a new kernel for slot 0 (only its first sector
// changes), the old kernel moved to a rescue slot where the file list was, the list moved to a
// position that held another slot, a slot that comes and one that goes, a changed and a new
// extra file, and a new device_id.
class UpdateSafety : public ::testing::Test {
  protected:
    void SetUp() override {
        fs::create_directories(conf / "files");
        write_file(conf / "k1", pattern(30000, 1));
        write_file(conf / "k2", pattern(40000, 2));
        write_file(conf / "a", pattern(3000, 3));
        write_file(conf / "d", device_tree(700, 4));
        write_file(conf / "files/f1", pattern(500, 5));
        write_file(conf / "files/f2", pattern(900, 6));
        write_file(conf / "boot.conf", "device_id = old\n" + slot(0, "main", "k1") +
                                           slot(2, "other", "k1") + slot(5, "gone", "k1"));
        ASSERT_EQ(run_conf({"conf", "old.img"}, dir.path()).status, 0);
        old_partition = read_file(dir / "old.img");

        write_file(conf / "boot.conf", "device_id = new\n" + slot(0, "main", "k2") +
                                           slot(1, "rescue", "k1") + slot(3, "third", "k2"));
        write_file(conf / "files/f2", pattern(900, 7));
        write_file(conf / "files/f3", pattern(1200, 8));
    }
    static std::string slot(int no, const std::string& name, const std::string& kernel) {
        return "no = " + std::to_string(no) + "\nname = " + name + "\nlinux = " + kernel +
               "\natf = a\ndtb = d\n";
    }
    scratch_dir dir;
    fs::path conf = dir / "conf";
    std::string old_partition;
};

std::string superblock(const std::string& card) {
    return card.substr(0, bootfs::block_size);
}

std::string block(const std::string& card, bootfs::position_no position) {
    return card.substr(position.offset(), bootfs::block_size);
}

bool has_magic(const std::string& b) {
    return b.compare(0, 8, ":BFCONF:") == 0 || b.compare(0, 8, ":BFILES:") == 0;
}

// What a marked position means to a boot loader: its block's kind, name and boot arguments, and
// each entry's type or name with the bytes it names on the card. A moved payload's copy means
// the same as the payload.
std::string meaning(const std::string& card, bootfs::position_no position) {
    bootfs::block_bytes bytes;
    std::string b = block(card, position);
    std::copy(b.begin(), b.end(), bytes.begin());
    bootfs::position p = bootfs::decode_position(position, bytes);
    std::string m = std::to_string(static_cast<int>(p.kind)) + "|" + p.name + "|" + p.boot_args;
    auto named = [&](const bootfs::payload_range& r) {
        return r.end() > card.size() ? std::string("(past the end)")
                                     : card.substr(r.offset, r.length);
    };
    for (const bootfs::image_entry& i : p.images)
        m += "|" + std::to_string(i.type) + "=" + named(i.payload);
    for (const bootfs::file_entry& f : p.files)
        m += "|" + f.name + "=" + named(f.payload);
    return m;
}

// Whether a card stopped part way satisfies what an update promises: each marked position
// means what it meant before or what it means after, at most one is unmarked, and the
// superblock is old or new, with its magic.
void expect_old_or_new(const std::string& stopped, const std::string& before,
                       const std::string& after) {
    ASSERT_GE(stopped.size(), before.size());
    std::string sb = superblock(stopped);
    EXPECT_TRUE(sb == superblock(before) || sb == superblock(after)) << "the superblock is a mix";
    EXPECT_EQ(sb.compare(0, 8, ":BOOTFS:"), 0) << "the superblock lost its magic";
    int unmarked = 0;
    for (bootfs::position_no p : bootfs::all_positions()) {
        SCOPED_TRACE("position " + std::to_string(p.block()));
        std::string b = block(stopped, p);
        if (has_magic(b)) {
            const std::string m = meaning(stopped, p);
            EXPECT_TRUE(m == meaning(before, p) || m == meaning(after, p))
                << "a marked block that is neither old nor new";
        } else if (b != block(before, p) && b != block(after, p)) {
            ++unmarked;
        }
    }
    EXPECT_LE(unmarked, 1) << "more than one position is switched at a time";
}

// Stops the update by SIGKILL at each call that changes or flushes the card's device, in turn,
// until a run meets none.
// report_has: a text the update's report shows; min_stops: the calls it makes at the least.
void check_every_interruption(const card_view& card, const fs::path& cwd, const std::string& old,
                              const std::string& report_has = "", int min_stops = 20) {
    card.put(old);
    // --force: the new device_id makes the card another board's.
    run_result whole = run_conf({"--update", "--force", "conf", card.path}, cwd);
    ASSERT_EQ(whole.status, 0) << whole.out;
    EXPECT_NE(whole.out.find(report_has), std::string::npos) << whole.out;
    const std::string before = old, after = card.get();
    ASSERT_NE(before, after);
    int stops = 0;
    for (int k = 1; k < 500; ++k) {
        card.put(before);
        std::string rule = "write|copy|truncate|flush|sync#" + std::to_string(k) + ":kill";
        SCOPED_TRACE(rule);
        run_result r = run_conf_in_process({"--update", "--force", "conf", card.path}, cwd,
                                           with_device_faults(rule));
        std::string stopped = card.get();
        if (r.status == 0) {
            EXPECT_TRUE(stopped == after);
            // The payloads, the blocks one by one with their flushes, the superblock.
            EXPECT_GE(stops, min_stops) << "the rule missed calls that write";
            return;
        }
        ASSERT_EQ(r.status, -1) << r.out << r.err;
        ++stops;
        expect_old_or_new(stopped, before, after);
        if (::testing::Test::HasFailure()) return;
    }
    FAIL() << "the update never completed";
}

TEST_F(UpdateSafety, InterruptionAtAnyWriteLeavesEachConfigurationOldOrNew) {
    std::string card = old_partition + std::string((1 << 20) - old_partition.size(), '\xee');
    check_every_interruption(image_file(dir / "card.img"), dir.path(), card);

    write_file(dir / "loop.img", card);
    loop_device loop(dir / "loop.img");
    if (loop.device().empty()) GTEST_SKIP() << "no loop device here (needs root and loop support)";
    check_every_interruption(block_device(loop.device()), dir.path(), card);
}

// A card with little room to spare: the rescue slot takes slot 0's kernel, and the new kernel,
// a sector longer than the range that frees, fits once the device tree behind it has moved
// out of the way. Killed at every call that changes or flushes the card, the update leaves each
// configuration old or new, the moved device tree included.
TEST(UpdateSafetyMoving, InterruptionAtAnyWriteOfAnUpdateThatMovesAPayload) {
    if (testing_arm64()) GTEST_SKIP() << "faults are injected into the host build only";
    scratch_dir dir;
    const fs::path conf = dir / "conf";
    fs::create_directories(conf / "files");
    write_file(conf / "k0", pattern(20000, 1));
    write_file(conf / "k1", pattern(20000, 2));
    write_file(conf / "k2", pattern(20600, 3));
    write_file(conf / "a", pattern(3000, 4));
    write_file(conf / "d0", device_tree(700, 5));
    write_file(conf / "d", device_tree(700, 6));
    auto boot_conf = [](const char* kernel, const char* rescue) {
        return std::string("no = 0\nname = main\nlinux = ") + kernel + "\natf = a\ndtb = d0\n" +
               "no = 1\nname = rescue\nlinux = " + rescue + "\natf = a\ndtb = d\n";
    };
    write_file(conf / "boot.conf", boot_conf("k1", "k0"));
    ASSERT_EQ(run_conf({"conf", "old.img"}, dir.path()).status, 0);
    // The payloads k1, a, d0, k0, d, and two sectors to spare.
    const std::string card = read_file(dir / "old.img") + std::string(1024, '\xee');
    write_file(conf / "boot.conf", boot_conf("k2", "k1"));
    // The rescue slot's switch, the device tree's copy, its switch to the copy, the new
    // kernel's copy and slot 0's switch, each with its flush.
    check_every_interruption(image_file(dir / "card.img"), dir.path(), card, " moved from ", 10);

    write_file(dir / "loop.img", card);
    loop_device loop(dir / "loop.img");
    if (loop.device().empty()) GTEST_SKIP() << "no loop device here (needs root and loop support)";
    check_every_interruption(block_device(loop.device()), dir.path(), card, " moved from ", 10);
}

bool is_magic(const std::string& head) {
    return head == "3a4246434f4e463a" || head == "3a4246494c45533a"; // :BFCONF: :BFILES:
}

// Between two flushes, a block's magic never goes out with its other bytes (but where its whole
// change lies in its first sector, written in one call), nor with the payloads it names.
void expect_magic_alone(const std::vector<traced_call>& calls, int at_least) {
    std::vector<std::vector<traced_call>> intervals(1);
    for (const traced_call& c : calls) {
        if (c.function == "flush" || c.function == "sync")
            intervals.emplace_back();
        else if (c.function == "write" || c.function == "copy")
            intervals.back().push_back(c);
    }
    int magics = 0;
    for (std::size_t n = 0; n < intervals.size(); ++n) {
        SCOPED_TRACE("flush interval " + std::to_string(n));
        const auto& writes = intervals[n];
        bool payloads = false;
        for (const traced_call& w : writes)
            payloads = payloads || w.offset >= bootfs::data_space_start;
        for (const traced_call& w : writes) {
            if (w.function != "write" || w.offset % bootfs::block_size != 0 ||
                w.offset >= bootfs::data_space_start || w.offset == 0 || !is_magic(w.head))
                continue;
            ++magics;
            EXPECT_FALSE(payloads) << "a magic at " << w.offset << " goes out with payloads";
            EXPECT_TRUE(w.bytes == bootfs::magic_size ||
                        (w.bytes == bootfs::sector_size && writes.size() == 1))
                << "a magic at " << w.offset << " goes out with " << w.bytes << " bytes";
            for (const traced_call& other : writes)
                if (&other != &w && other.offset < w.offset + bootfs::block_size &&
                    other.offset + other.bytes > w.offset)
                    ADD_FAILURE() << "the block at " << w.offset << " is written with its magic";
        }
    }
    EXPECT_GE(magics, at_least) << "the trace showed fewer magics written";
}

TEST_F(UpdateSafety, MagicIsWrittenAloneAfterEverythingItNames) {
    struct update_case {
        const char* what;
        std::string boot_conf; // the new one; the fixture's where empty
        int magics;            // written at least
    };
    const update_case cases[] = {
        {"every kind of switch", "", 4},
        // Only the kernel entry of slot 0 changes: one sector, right after the kernel's flush.
        {"a new kernel alone",
         "device_id = old\n" + slot(0, "main", "k2") + slot(2, "other", "k1") +
             slot(5, "gone", "k1"),
         1},
    };
    for (const update_case& c : cases) {
        SCOPED_TRACE(c.what);
        if (!c.boot_conf.empty()) {
            write_file(conf / "boot.conf", c.boot_conf);
            write_file(conf / "files/f2", pattern(900, 6));
            fs::remove(conf / "files/f3");
        }
        write_file(dir / "card.img", old_partition);
        run_result r = run_conf_in_process({"--update", "--force", "conf", "card.img"}, dir.path(),
                                           with_device_trace());
        ASSERT_EQ(r.status, 0) << r.out;
        const auto calls = device_calls(r.err);
        expect_magic_alone(calls, c.magics);
        // The superblock, where it changes, is written after the positions' last flush.
        std::size_t last_superblock = 0, last_position = 0;
        for (std::size_t i = 0; i < calls.size(); ++i) {
            if (calls[i].function != "write") continue;
            if (calls[i].offset == 0)
                last_superblock = i;
            else if (calls[i].offset < bootfs::data_space_start)
                last_position = i;
        }
        if (last_superblock != 0) {
            EXPECT_GT(last_superblock, last_position);
            EXPECT_EQ(calls[last_superblock].bytes, bootfs::block_size);
        }
    }
}

} // namespace
} // namespace kt
