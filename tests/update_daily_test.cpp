// The daily job of a device, through the programs on a loop device: each upgrade installs a
// kernel and an initramfs that slot 0 boots, the slots after it keep the kernels before, and the
// firmware and the device tree change every few days; kelvo-conf then updates the card as the
// kernel hook has it do. On a card with room to spare, every upgrade goes through, its report
// says truly what it kept, wrote and moved, and the card means what a full write of the same
// configuration means. One more upgrade is refused with the figures, the card left as it was,
// on a card a sector smaller than any update of it needs, and goes through on one of the data
// space the refusal names. The plan alone, over a thousand upgrades at a time, is tested in
// bootfs_update_plan_test.cpp.

#include "bootfs/data_space.h"
#include "bootfs/in_place.h"
#include "card_view.h"
#include "export_compare.h"
#include "harness.h"
#include "random_source.h"

#include <algorithm>
#include <gtest/gtest.h>
#include <map>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

namespace kt {
namespace {

using bootfs::data_space_start;

std::uint64_t footprint(std::uint64_t length) {
    return bootfs::next_payload_offset(0, length);
}

struct daily_scenario {
    const char* what;
    std::pair<int, int> kernel, initramfs; // size ranges, bytes
    int kept;                              // kernels on the card, the newest in slot 0
    int firmware_every, device_tree_every; // upgrades between their changes
    std::uint64_t spare;                   // data space beyond the margin, bytes
    int upgrades;
};

constexpr std::pair<int, int> firmware_sizes{20000, 40000}, device_tree_sizes{30000, 60000};
const std::string firmware = "firmware/bl31.elf", device_tree_file = "dtbs/board.dtb";

// An arm64 kernel Image: its header (text_offset 0x80000 and the magic), then the body.
std::string kernel_image(std::size_t n, unsigned seed) {
    std::string header(64, '\0');
    header[10] = '\x08';
    header.replace(56, 4, "ARMd");
    return header + pattern(n - header.size(), seed);
}

// What a device has installed on one day: the files by their path below its root, and the
// kernel versions kept, the newest first.
struct installed {
    std::map<std::string, std::string> files;
    std::vector<std::string> versions;
};

class daily_job {
  public:
    daily_job(const daily_scenario& s, std::uint32_t seed) : s_(s), g_(seed) {}

    // The next day: a new kernel and its initramfs, the oldest kernel past those kept removed,
    // and a new firmware or device tree when its day has come.
    const installed& next() { return upgrade(false); }

    // A day that no card is refused only by chance: the smallest kernel and initramfs of the
    // range, and a new firmware and device tree, each of the size of the one before. A full
    // write of it needs no more room than one of the day before, yet every slot's new version
    // names the new firmware, which must be on the card beside all it held before the first
    // switch.
    const installed& next_with_new_firmware() { return upgrade(true); }

  private:
    std::size_t size(std::pair<int, int> range) {
        return static_cast<std::size_t>(g_.between(range.first, range.second));
    }

    const installed& upgrade(bool new_firmware) {
        ++day_;
        const std::string v = "6.1." + std::to_string(day_);
        const std::size_t kernel = new_firmware ? s_.kernel.first : size(s_.kernel);
        const std::size_t initramfs = new_firmware ? s_.initramfs.first : size(s_.initramfs);
        now_.files["boot/vmlinuz-" + v] = kernel_image(kernel, ++made_);
        now_.files["boot/initrd.img-" + v] = 'I' + pattern(initramfs - 1, ++made_);
        now_.versions.insert(now_.versions.begin(), v);
        if (now_.versions.size() > static_cast<std::size_t>(s_.kept)) {
            now_.files.erase("boot/vmlinuz-" + now_.versions.back());
            now_.files.erase("boot/initrd.img-" + now_.versions.back());
            now_.versions.pop_back();
        }
        if (new_firmware) {
            now_.files[firmware] = 'F' + pattern(now_.files[firmware].size() - 1, ++made_);
            now_.files[device_tree_file] =
                device_tree(now_.files[device_tree_file].size(), ++made_);
            return now_;
        }
        if (day_ == 1 || day_ % s_.firmware_every == 0)
            now_.files[firmware] = 'F' + pattern(size(firmware_sizes) - 1, ++made_);
        if (day_ == 1 || day_ % s_.device_tree_every == 0)
            now_.files[device_tree_file] = device_tree(size(device_tree_sizes), ++made_);
        return now_;
    }

    const daily_scenario& s_;
    random_source g_;
    int day_ = 0;
    unsigned made_ = 0; // pattern seeds, one for each file made
    installed now_;
};

// Writes the files below root, and into conf the boot.conf the kernel hook writes for them.
fs::path write_conf(const installed& in, const fs::path& root, const fs::path& conf) {
    fs::remove_all(root);
    fs::remove_all(conf);
    for (const auto& [path, bytes] : in.files) {
        fs::create_directories((root / path).parent_path());
        write_file(root / path, bytes);
    }
    std::string text = "device_id = board-7\n";
    for (std::size_t i = 0; i < in.versions.size(); ++i) {
        const std::string& v = in.versions[i];
        auto line = [](const char* key, const std::string& value) {
            return "    " + std::string(key) + " = " + value + "\n";
        };
        text += "\nno = " + std::to_string(i) + "\n" +
                line("name", "Board OS " + v + (i == 0 ? "" : " (previous)")) +
                line("bootargs", "root=/dev/mmcblk0p2 ro quiet") +
                line("linux", (root / ("boot/vmlinuz-" + v)).string()) +
                line("initramfs", (root / ("boot/initrd.img-" + v)).string()) +
                line("atf", (root / firmware).string()) +
                line("dtb", (root / device_tree_file).string());
    }
    return make_conf_dir(conf, text);
}

// A data space with room for every upgrade and a margin. P, the peak footprint over an update's
// stops, is at most that of two days' files together: one kernel and initramfs more than a day
// holds, and a firmware and a device tree each twice. M, the largest file, is taken three times
// where the bound takes it twice. On a day with a new firmware or device tree the bound asks
// more, a largest file less a sector for each of the oldest pair and the files replaced, which
// the update cannot move; the plans find room without it.
std::uint64_t ample_data_space(const daily_scenario& s) {
    const std::uint64_t pair = footprint(s.kernel.second) + footprint(s.initramfs.second);
    const std::uint64_t others =
        footprint(firmware_sizes.second) + footprint(device_tree_sizes.second);
    const std::uint64_t largest = footprint(static_cast<std::uint64_t>(std::max(
        {s.kernel.second, s.initramfs.second, firmware_sizes.second, device_tree_sizes.second})));
    return static_cast<std::uint64_t>(s.kept + 1) * pair + 2 * others + 3 * largest + s.spare;
}

// A payload line of the report: its range, and how the update came by it ("" in a full write).
struct payload_line {
    std::uint64_t start = 0, end = 0;
    std::string fate; // "kept", "written" or "moved"
    std::uint64_t moved_from = 0;
};
using payload_lines = std::map<std::string, payload_line>; // by the file's path

payload_lines payloads_of(const std::string& report) {
    static const std::regex line(R"(    ([0-9a-f]{8})-([0-9a-f]{8}): (\S+) \(size \d+ KiB\))"
                                 R"((?: (kept|written|moved from ([0-9a-f]{8})))?)");
    payload_lines lines;
    std::istringstream in(section(report, "Data space:\n", "Boot configurations:"));
    std::string text;
    std::getline(in, text);
    while (std::getline(in, text)) {
        std::smatch m;
        // A kernel's line follows its header's.
        if (text.empty() || text.starts_with("Kernel Image detected: ")) continue;
        if (!std::regex_match(text, m, line)) {
            ADD_FAILURE() << "not a payload line: " << text;
            continue;
        }
        payload_line& l = lines[m[3]];
        l.start = std::stoull(m[1], nullptr, 16);
        l.end = std::stoull(m[2], nullptr, 16);
        l.fate = m[4].str().starts_with("moved") ? "moved" : m[4].str();
        if (m[5].matched) l.moved_from = std::stoull(m[5], nullptr, 16);
    }
    return lines;
}

// Checks the report of an update from the card that `before` describes, whose files were `was`:
// it names every file of `now`; those whose bytes are new are written, every other one is kept
// where it lay or moved from there; and its last line's figures are the sums of its lines.
// Returns its payload lines.
payload_lines check_report(const std::string& report, const payload_lines& before,
                           const installed& was, const installed& now, const fs::path& root) {
    const payload_lines lines = payloads_of(report);
    EXPECT_EQ(lines.size(), now.files.size()) << report;
    std::uint64_t total = 0, written = 0, moved = 0;
    for (const auto& [path, bytes] : now.files) {
        SCOPED_TRACE(path);
        auto l = lines.find((root / path).string());
        if (l == lines.end()) {
            ADD_FAILURE() << "the report does not name it";
            continue;
        }
        const payload_line& at = l->second;
        EXPECT_EQ(at.end - at.start, bytes.size());
        total += bytes.size();
        auto old = was.files.find(path);
        if (old == was.files.end() || old->second != bytes) {
            EXPECT_EQ(at.fate, "written");
            written += bytes.size();
            continue;
        }
        const payload_line& yesterday = before.at(l->first);
        if (at.fate == "kept") {
            EXPECT_EQ(at.start, yesterday.start) << "kept, but not where it lay";
        } else {
            EXPECT_EQ(at.fate, "moved") << "bytes the card held, not kept or moved";
            EXPECT_EQ(at.moved_from, yesterday.start) << "moved from where it did not lie";
            EXPECT_NE(at.start, yesterday.start);
            moved += bytes.size();
        }
    }
    static const std::regex summary(
        R"(Updated in place: (\d+) of (\d+) payload bytes written, \d+ of 33 blocks changed, )"
        R"((\d+) bytes moved)");
    std::smatch m;
    const auto at = report.find("Updated in place: ");
    const std::string last =
        at == std::string::npos ? "" : report.substr(at, report.find('\n', at) - at);
    if (!std::regex_match(last, m, summary)) {
        ADD_FAILURE() << "no summary line in\n" << report;
    } else {
        EXPECT_EQ(std::stoull(m[1]), written) << last;
        EXPECT_EQ(std::stoull(m[2]), total) << last;
        // A payload written today and moved again for room counts among the bytes moved, but
        // its line says " written".
        EXPECT_GE(std::stoull(m[3]), moved) << last;
    }
    return lines;
}

// kelvo-conf as the kernel hook runs it: the first write whole, every later one in place.
run_result hook_write(const fs::path& conf, const std::string& device) {
    return run_conf({"--strict", "--verify", "--", conf.string(), device});
}
run_result hook_update(const fs::path& conf, const std::string& device) {
    return run_conf({"--strict", "--update", "--verify", "--", conf.string(), device});
}

// Runs the scenario's upgrades on the card and checks each; returns the configuration of the
// last day, with the job ready for the next.
installed upgrade_daily(const daily_scenario& s, daily_job& job, const std::string& card,
                        const fs::path& dir) {
    const fs::path root = dir / "root", conf = dir / "conf";
    const std::string whole = (dir / "whole.img").string();
    installed was = job.next();
    write_conf(was, root, conf);
    run_result r = hook_write(conf, card);
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    payload_lines lines = payloads_of(r.out);
    for (int upgrade = 1; upgrade <= s.upgrades && !::testing::Test::HasFailure(); ++upgrade) {
        SCOPED_TRACE("upgrade " + std::to_string(upgrade));
        const installed now = job.next();
        write_conf(now, root, conf);
        r = hook_update(conf, card);
        EXPECT_EQ(r.status, 0) << r.out << r.err;
        EXPECT_EQ(r.err, "");
        if (r.status != 0) break;
        lines = check_report(r.out, lines, was, now, root);

        r = run_conf({"--check", conf.string(), card});
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.out, card + " is up to date\n");
        fs::remove(whole);
        r = run_conf({conf.string(), whole});
        EXPECT_EQ(r.status, 0) << r.out << r.err;
        EXPECT_EQ(difference(exported(card, dir / "updated"), exported(whole, dir / "whole")), "");
        was = now;
    }
    return was;
}

// The figures of the refusal for want of room, the data space needed and the one the card
// has, or nullopt where the text is not that refusal.
std::optional<std::pair<std::uint64_t, std::uint64_t>> no_room(const std::string& out,
                                                               const std::string& device) {
    const std::regex refusal("ERROR: " + device +
                             " has no room to update in place: it needs a data space of (\\d+) "
                             "bytes and has (\\d+); write it whole without --update\n");
    std::smatch m;
    if (!std::regex_match(out, m, refusal)) return std::nullopt;
    return std::pair(std::stoull(m[1]), std::stoull(m[2]));
}

// The upgrade from one configuration to the next, each time on a new card of a given data
// space that holds a full write of the first.
class sized_upgrade {
  public:
    sized_upgrade(const installed& was, const installed& now, const fs::path& dir,
                  std::uint64_t largest_space)
        : dir_(dir), new_conf_(write_conf(now, dir / "new-root", dir / "new-conf")) {
        const fs::path old_conf = write_conf(was, dir / "old-root", dir / "old-conf");
        EXPECT_EQ(run_conf({old_conf.string(), (dir / "old.img").string()}).status, 0);
        EXPECT_EQ(run_conf({new_conf_.string(), (dir / "new.img").string()}).status, 0);
        old_card_ = read_file(dir / "old.img");
        whole_ = exported((dir / "new.img").string(), dir / "new-export");
        write_file(dir / "card.img", "");
        fs::resize_file(dir / "card.img", data_space_start + largest_space);
    }

    // Whether the update went through, as a full write would have left the card; where it did
    // not, checks that it was refused for room with the figures and left the card as it was.
    bool updates(std::uint64_t space) {
        SCOPED_TRACE("a data space of " + std::to_string(space) + " bytes");
        loop_device loop(dir_ / "card.img", 0, data_space_start + space);
        if (loop.device().empty()) {
            ADD_FAILURE() << "no loop device over part of a file";
            return false;
        }
        block_device(loop.device()).put(old_card_);
        const std::string before = read_file(loop.device());
        run_result r = hook_update(new_conf_, loop.device());
        if (r.status == 0) {
            EXPECT_EQ(difference(exported(loop.device(), dir_ / "updated"), whole_), "");
            return true;
        }
        EXPECT_EQ(r.status, 3) << r.out;
        const auto figures = no_room(r.out, loop.device());
        EXPECT_TRUE(figures) << r.out;
        if (figures) {
            EXPECT_GT(figures->first, figures->second);
            EXPECT_EQ(figures->second, space);
            needed_ = figures->first;
        }
        EXPECT_TRUE(read_file(loop.device()) == before) << "the refused update wrote the card";
        return false;
    }

    // The data space the last refusal said the update needs.
    std::uint64_t needed() const { return needed_; }

  private:
    fs::path dir_, new_conf_;
    std::string old_card_;
    file_tree whole_;
    std::uint64_t needed_ = 0;
};

// The next upgrade, one that brings a new firmware and device tree, on cards written whole from
// the last day. Before any position can switch to its new version, the new firmware and device
// tree must be on the card beside every file it holds: no update can do with less room. A card
// a sector smaller is refused; one of the data space that refusal names goes through, and one a
// sector smaller than that is refused with the same figure.
void refused_just_below_what_it_needs(const installed& was, const installed& now,
                                      const fs::path& dir) {
    std::uint64_t least =
        footprint(now.files.at(firmware).size()) + footprint(now.files.at(device_tree_file).size());
    for (const auto& [path, bytes] : was.files)
        least += footprint(bytes.size());
    fs::create_directories(dir);
    // What a refusal names, the peak (at most the least and a new kernel and initramfs) and
    // twice the largest file, is less than four times the least.
    sized_upgrade upgrade(was, now, dir, 4 * least);
    if (::testing::Test::HasFailure()) return;
    EXPECT_FALSE(upgrade.updates(least - bootfs::sector_size)) << "a card with too little room";
    if (::testing::Test::HasFailure()) return;
    const std::uint64_t named = upgrade.needed();
    EXPECT_TRUE(upgrade.updates(named)) << "a card that has the room the refusal names";
    EXPECT_FALSE(upgrade.updates(named - bootfs::sector_size)) << "a sector less than it names";
    EXPECT_EQ(upgrade.needed(), named) << "a card a sector smaller names another figure";
}

// The scenario's name stands for it in the test's name and its failures.
void PrintTo(const daily_scenario& s, std::ostream* out) {
    *out << s.what;
}

class ConfUpdateDaily : public ::testing::TestWithParam<daily_scenario> {};

TEST_P(ConfUpdateDaily, UpgradesOfALoopDeviceAsTheKernelHookRunsThem) {
    const daily_scenario& s = GetParam();
    for (const std::uint32_t seed : seeds_to_check(1)) {
        SCOPED_TRACE(std::string(s.what) + "; replay with KELVO_SEED=" + std::to_string(seed));
        scratch_dir dir;
        write_file(dir / "card.img", "");
        fs::resize_file(dir / "card.img", data_space_start + ample_data_space(s));
        loop_device loop(dir / "card.img");
        if (loop.device().empty())
            GTEST_SKIP() << "no loop device here (needs root and loop support)";
        daily_job job(s, seed);
        const installed was = upgrade_daily(s, job, loop.device(), dir.path());
        if (HasFailure()) return;
        const installed now = job.next_with_new_firmware();
        refused_just_below_what_it_needs(was, now, dir / "sized");
        if (HasFailure()) return;
    }
}

// A roomy card that keeps two kernels, and one that keeps three with no more room than the
// margin. Where an upgrade moves payloads, its report says so line by line.
const daily_scenario scenarios[] = {
    {"TwoKernelsRoomToSpare", {150000, 200000}, {200000, 250000}, 2, 5, 7, 200000, 24},
    {"ThreeKernelsTheMarginAlone", {80000, 200000}, {80000, 250000}, 3, 5, 8, 0, 24},
};

std::string scenario_name(const ::testing::TestParamInfo<daily_scenario>& scenario) {
    return scenario.param.what;
}

INSTANTIATE_TEST_SUITE_P(Scenarios, ConfUpdateDaily, ::testing::ValuesIn(scenarios), scenario_name);

} // namespace
} // namespace kt
