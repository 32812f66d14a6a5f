// kelvo-conf --update rewrites a card in place, writing only what changed, and --check says
// whether it would write anything. The order of an update's writes and what a kill at each of
// them leaves are checked in update_safety_test.cpp. Here: that a long run of updates leaves
// what a full write leaves, that an update writes the changed bytes and nothing else (and
// nothing at all when nothing changed), what it refuses before its first write, the lines of
// --check, and what a signal, a failed --verify and a failed final flush leave on the card.
// The random updates check a fixed list of seeds; to explore, KELVO_SEED=N checks seeds N,
// N+1... instead, KELVO_CASES=M of them (default 1), and a failure names its seed.

#include "bootfs/data_space.h"
#include "bootfs/image_types.h"
#include "card_view.h"
#include "export_compare.h"
#include "fault_trace.h"
#include "harness.h"
#include "partition.h"
#include "partition_builder.h"
#include "random_source.h"

#include <cerrno>
#include <fcntl.h>
#include <functional>
#include <gtest/gtest.h>
#include <optional>
#include <random>
#include <sstream>
#include <unistd.h>

namespace kt {
namespace {

using bootfs::data_space_start;
using bootfs::next_payload_offset;

// The sectors the kernel has written to a block device since it was set up: the 7th field of
// its stat file. It counts what reached the device, after the page cache.
std::uint64_t sectors_written(const std::string& device) {
    std::istringstream fields(
        read_file(fs::path("/sys/block") / fs::path(device).filename() / "stat"));
    std::uint64_t value = 0;
    for (int i = 0; i < 7; ++i)
        fields >> value;
    return value;
}

constexpr std::uint64_t page_size = 4096;

// The bytes of the whole pages that a write of length bytes at offset touches.
std::uint64_t pages_touched(std::uint64_t offset, std::uint64_t length) {
    return (offset + length - 1) / page_size * page_size - offset / page_size * page_size +
           page_size;
}

bool changes_or_flushes(const traced_call& c) {
    static const char* const functions[] = {"write",     "pwrite", "copy_file_range",
                                            "ftruncate", "fsync",  "fdatasync"};
    for (const char* f : functions)
        if (c.function == f) return true;
    return false;
}

std::string findings_of(const std::string& listing) {
    std::size_t at = listing.find("\nfindings:");
    return at == std::string::npos ? listing : listing.substr(at + 1);
}

std::string last_line(const std::string& out) {
    std::size_t start = out.size() < 2 ? std::string::npos : out.rfind('\n', out.size() - 2);
    return start == std::string::npos ? out : out.substr(start + 1);
}

std::string slot(int no, const std::string& name, const std::string& kernel) {
    return "no = " + std::to_string(no) + "\nname = " + name + "\nlinux = " + kernel +
           "\natf = a\ndtb = d\n";
}

// Bytes no content rule takes for a device tree, a picture or a uImage.
std::string plain(char first, std::size_t n, unsigned seed) {
    return first + pattern(n - 1, seed);
}

std::string arm64_image(std::size_t body, unsigned seed) {
    std::string header(64, '\0');
    header[10] = '\x08'; // text_offset 0x80000, little-endian
    header.replace(56, 4, "ARMd");
    return header + pattern(body, seed);
}

std::string uimage(std::size_t body, unsigned seed) {
    return std::string("\x27\x05\x19\x56", 4) + pattern(60, seed) + pattern(body, seed + 1);
}

// Random configurations that change a little at a time, as a device's does from one kernel
// upgrade to the next.

class generator : public random_source {
  public:
    using random_source::random_source;
    std::size_t index(std::size_t n) {
        return static_cast<std::size_t>(between(0, static_cast<int>(n) - 1));
    }
    template <typename Map> auto pick(Map& m) {
        auto it = m.begin();
        std::advance(it, static_cast<std::ptrdiff_t>(index(m.size())));
        return it;
    }
};

class evolving_conf {
  public:
    explicit evolving_conf(std::uint32_t seed) : g_(seed) {
        if (g_.chance(70)) device_id_ = g_.text(g_.between(1, 31));
        for (int i = g_.between(1, 4); i > 0; --i)
            add_slot();
        for (int i = g_.between(0, 8); i > 0; --i)
            add_extra_file();
    }

    void change() {
        for (int i = g_.between(1, 3); i > 0; --i)
            change_once();
    }

    void write(const fs::path& dir) const {
        fs::remove_all(dir);
        fs::create_directories(dir / "files");
        for (const auto& [name, i] : images_)
            write_file(dir / name, i.bytes);
        for (const auto& [name, bytes] : extra_)
            write_file(dir / "files" / name, bytes);
        for (const auto& [name, target] : linked_)
            fs::create_symlink("../" + target, dir / "files" / name);
        std::string text;
        if (device_id_) text += "device_id = " + *device_id_ + "\n";
        for (const auto& [no, s] : slots_) {
            text += "no = " + std::to_string(no) + "\n\tname = " + s.name + "\n";
            if (s.bootargs) text += "\tbootargs = " + *s.bootargs + "\n";
            for (const bootfs::image_type& row : bootfs::image_types) {
                auto i = s.images.find(std::string(row.conf_var));
                if (i != s.images.end()) text += "\t" + i->first + " = " + i->second + "\n";
            }
        }
        write_file(dir / "boot.conf", text);
    }

  private:
    enum class kind { kernel, ramdisk, firmware, tree, picture };
    struct image {
        kind k;
        std::string bytes;
    };
    struct slot_conf {
        std::string name;
        std::optional<std::string> bootargs;
        std::map<std::string, std::string> images; // by key, the file in the directory
    };

    static kind kind_of(std::string_view key) {
        if (key == "linux") return kind::kernel;
        if (key == "initramfs") return kind::ramdisk;
        if (key == "atf") return kind::firmware;
        if (key == "splash") return kind::picture;
        return kind::tree;
    }

    // Contents that boot as what their key says, so that neither a warning nor a finding
    // comes of them; empty only where the image is optional.
    std::string bytes_of(kind k) {
        const unsigned seed = ++made_;
        switch (k) {
        case kind::kernel:
            if (g_.chance(30))
                return arm64_image(static_cast<std::size_t>(g_.between(2000, 60000)), seed);
            return plain('K', static_cast<std::size_t>(g_.between(2000, 60000)), seed);
        case kind::ramdisk:
            if (g_.chance(15)) return "";
            if (g_.chance(30))
                return uimage(static_cast<std::size_t>(g_.between(1000, 20000)), seed);
            return plain('I', static_cast<std::size_t>(g_.between(1000, 20000)), seed);
        case kind::firmware:
            return plain('F', static_cast<std::size_t>(g_.between(500, 8000)), seed);
        case kind::tree:
            return device_tree(static_cast<std::size_t>(g_.between(100, 3000)), seed);
        case kind::picture:
            return (g_.chance(50) ? "BM" : "S") +
                   pattern(static_cast<std::size_t>(g_.between(100, 3000)), seed);
        }
        return {};
    }

    std::string new_image(kind k) {
        static const char* const stems[] = {"kernel", "initrd", "fw", "dt", "splash"};
        std::string name = stems[static_cast<int>(k)] + std::to_string(images_.size());
        images_[name] = {k, bytes_of(k)};
        return name;
    }

    // Often a file that the configuration has already, so that slots share their images.
    std::string some_image(kind k) {
        std::vector<std::string> alike;
        for (const auto& [name, i] : images_)
            if (i.k == k) alike.push_back(name);
        if (alike.empty() || g_.chance(35)) return new_image(k);
        return alike[g_.index(alike.size())];
    }

    slot_conf& some_slot() { return g_.pick(slots_)->second; }

    int free_slot() {
        int no;
        do
            no = g_.between(0, 31);
        while (slots_.count(no));
        return no;
    }

    void add_slot() {
        if (slots_.size() >= 8) return;
        slot_conf s;
        s.name = g_.text(g_.between(1, 30));
        if (g_.chance(80)) s.bootargs = g_.text(g_.between(1, 100));
        for (const bootfs::image_type& row : bootfs::image_types)
            if (!row.optional || g_.chance(40))
                s.images[std::string(row.conf_var)] = some_image(kind_of(row.conf_var));
        slots_[free_slot()] = s;
    }

    void add_extra_file() {
        if (extra_.size() + linked_.size() >= 24) return;
        std::string name = g_.file_name();
        if (extra_.count(name) || linked_.count(name)) return;
        if (g_.chance(30))
            linked_[name] = g_.pick(images_)->first; // the same file as an image
        else
            extra_[name] = pattern(static_cast<std::size_t>(g_.between(0, 2000)), ++made_);
    }

    void change_once() {
        switch (g_.between(0, 13)) {
        case 0: // a new kernel under the old name: every slot and list that names it sees it
            images_[some_slot().images.at("linux")].bytes = bytes_of(kind::kernel);
            break;
        case 1: // a slot boots another kernel, often one that another slot boots
            some_slot().images["linux"] = some_image(kind::kernel);
            break;
        case 2:
            add_slot();
            break;
        case 3:
            if (slots_.size() > 1) slots_.erase(g_.pick(slots_));
            break;
        case 4:
            some_slot().name = g_.text(g_.between(1, 30));
            break;
        case 5: {
            std::optional<std::string>& args = some_slot().bootargs;
            if (args && g_.chance(30))
                args.reset();
            else
                args = g_.text(g_.between(1, 100));
            break;
        }
        case 6:
            if (device_id_ && g_.chance(30))
                device_id_.reset();
            else
                device_id_ = g_.text(g_.between(1, 31));
            break;
        case 7:
            add_extra_file();
            break;
        case 8: // an extra file is removed
            if (!linked_.empty() && (extra_.empty() || g_.chance(30)))
                linked_.erase(g_.pick(linked_));
            else if (!extra_.empty())
                extra_.erase(g_.pick(extra_));
            break;
        case 9: // an extra file changes, or its link leads elsewhere
            if (!extra_.empty())
                g_.pick(extra_)->second =
                    pattern(static_cast<std::size_t>(g_.between(0, 2000)), ++made_);
            else if (!linked_.empty())
                g_.pick(linked_)->second = g_.pick(images_)->first;
            break;
        case 10: { // any image of a slot gets new bytes
            image& i = images_[g_.pick(some_slot().images)->second];
            i.bytes = bytes_of(i.k);
            break;
        }
        case 11: { // an optional image comes or goes, or a slot takes one that another has
            slot_conf& s = some_slot();
            const bootfs::image_type& row =
                bootfs::image_types[g_.index(bootfs::image_types.size())];
            std::string key(row.conf_var);
            if (row.optional && s.images.count(key) && g_.chance(50))
                s.images.erase(key);
            else
                s.images[key] = some_image(kind_of(key));
            break;
        }
        case 12: { // a slot moves to another number
            auto moved = slots_.extract(g_.pick(slots_));
            moved.key() = free_slot();
            slots_.insert(std::move(moved));
            break;
        }
        case 13: // an extra file is renamed, its bytes kept
            if (!extra_.empty()) {
                auto renamed = extra_.extract(g_.pick(extra_));
                renamed.key() = g_.file_name();
                if (!extra_.count(renamed.key()) && !linked_.count(renamed.key()))
                    extra_.insert(std::move(renamed));
            }
            break;
        }
    }

    generator g_;
    unsigned made_ = 0; // pattern seeds, one for each content made
    std::optional<std::string> device_id_;
    std::map<std::string, image> images_; // by file name in the directory
    std::map<int, slot_conf> slots_;
    std::map<std::string, std::string> extra_;  // files/NAME and its bytes
    std::map<std::string, std::string> linked_; // files/NAME, a link to this image
};

// Writes the card whole from a random configuration, then updates it 20 times, each time from
// the configuration before with a few changes. After each update the card must be up to date,
// sound, and export as a full write of the same configuration into a new image file exports.
void update_successively(const std::string& card, const fs::path& dir, std::uint32_t seed) {
    evolving_conf c(seed);
    const fs::path conf = dir / "conf";
    const std::string whole = (dir / "whole.img").string();
    c.write(conf);
    run_result r = run_conf({conf.string(), card});
    ASSERT_EQ(r.status, 0) << r.out;
    for (int step = 1; step <= 20; ++step) {
        SCOPED_TRACE("update " + std::to_string(step));
        c.change();
        c.write(conf);
        // --force: a new device_id makes the card another board's.
        r = run_conf({"--update", "--force", conf.string(), card});
        ASSERT_EQ(r.status, 0) << r.out << r.err;
        r = run_conf({"--check", conf.string(), card});
        EXPECT_EQ(r.out, card + " is up to date\n");
        EXPECT_EQ(r.status, 0);
        r = run_unconf({"--list", card});
        EXPECT_EQ(findings_of(r.out), "findings: none\n");
        EXPECT_EQ(r.status, 0);
        r = run_conf({conf.string(), whole});
        ASSERT_EQ(r.status, 0) << r.out;
        ASSERT_EQ(difference(exported(card, dir / "updated"), exported(whole, dir / "whole")), "");
        if (::testing::Test::HasFailure()) return;
    }
}

TEST(ConfUpdateRandom, SuccessiveUpdatesOfAnImageFileExportAsAFullWrite) {
    for (const std::uint32_t seed : seeds_to_check(3)) {
        SCOPED_TRACE("replay with KELVO_SEED=" + std::to_string(seed));
        scratch_dir dir;
        update_successively((dir / "card.img").string(), dir.path(), seed);
        if (HasFailure()) return;
    }
}

TEST(ConfUpdateRandom, SuccessiveUpdatesOfALoopDeviceExportAsAFullWrite) {
    for (const std::uint32_t seed : seeds_to_check(3)) {
        SCOPED_TRACE("replay with KELVO_SEED=" + std::to_string(seed));
        scratch_dir dir;
        write_file(dir / "card.img", std::string(4 << 20, '\0'));
        loop_device loop(dir / "card.img");
        if (loop.device().empty())
            GTEST_SKIP() << "no loop device here (needs root and loop support)";
        update_successively(loop.device(), dir.path(), seed);
        if (HasFailure()) return;
    }
}

// A configuration with something of each kind the report shows: a kernel Image, a uImage whose
// header is left out, a second device tree and a splash, two slots that share their images,
// and extra files, one of them the device tree again.
void make_rich_conf(const fs::path& conf) {
    fs::create_directories(conf / "files");
    write_file(conf / "Image", arm64_image(20000, 1));
    write_file(conf / "initrd.uimg", uimage(7000, 2));
    write_file(conf / "bl31.bin", plain('F', 3000, 4));
    write_file(conf / "board.dtb", device_tree(900, 5));
    write_file(conf / "overlay.dtb", device_tree(300, 6));
    write_file(conf / "splash.bmp", "BM" + pattern(2000, 7));
    write_file(conf / "files/uEnv.txt", "bootdelay=0\n");
    write_file(conf / "files/notes", pattern(1500, 8));
    fs::create_symlink("../board.dtb", conf / "files/board.dtb");
    write_file(conf / "boot.conf",
               "device_id = board-1\n"
               "no = 0\nname = Linux\nbootargs = console=ttyS2 root=/dev/mmcblk0p2\n"
               "linux = Image\ninitramfs = initrd.uimg\natf = bl31.bin\ndtb = board.dtb\n"
               "dtb2 = overlay.dtb\nsplash = splash.bmp\n"
               "no = 4\nname = Recovery\nlinux = Image\natf = bl31.bin\ndtb = board.dtb\n");
}

// What --verify compares: the 33 blocks, then each distinct payload as stored (the uImage
// without its header, the linked device tree once).
constexpr std::uint64_t rich_compared =
    67584 + (64 + 20000) + 7000 + 3000 + 900 + 300 + 2002 + 12 + 1500;

class ConfUpdate : public ::testing::Test {
  protected:
    scratch_dir dir;
    fs::path conf = dir / "conf";
};

// An update of the configuration the card was written from prints the full write's map, and
// then that it wrote nothing; with --verify it reads everything back and writes nothing either.
// writes(), where given, counts what the storage has been given.
void expect_nothing_written(const card_view& card, const fs::path& cwd,
                            const std::function<std::uint64_t()>& writes) {
    const std::uint64_t before = writes ? writes() : 0;
    run_result full = run_conf({"conf", card.path}, cwd);
    ASSERT_EQ(full.status, 0) << full.out;
    if (writes) {
        ASSERT_GT(writes(), before) << "the device's statistics do not show its writes";
    }
    const std::uint64_t settled = writes ? writes() : 0;
    const std::string bytes = card.get();
    const std::string nothing = card.path + " is up to date; nothing written\n";

    run_result r = run_conf({"--update", "conf", card.path}, cwd);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, full.out + nothing);
    EXPECT_EQ(r.err, "");
    EXPECT_TRUE(card.get() == bytes);

    r = run_conf({"--update", "--verify", "conf", card.path}, cwd);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, full.out + nothing + "Verified " + std::to_string(rich_compared) + " bytes\n");
    EXPECT_TRUE(card.get() == bytes);
    if (writes) {
        EXPECT_EQ(writes(), settled) << "sectors were written";
    }
}

TEST_F(ConfUpdate, NothingToWriteReportsTheMapOfTheCardAndWritesNothing) {
    make_rich_conf(conf);
    expect_nothing_written(image_file(dir / "card.img"), dir.path(), {});

    write_file(dir / "loop.img", std::string(1 << 20, '\0'));
    loop_device loop(dir / "loop.img");
    if (loop.device().empty()) GTEST_SKIP() << "no loop device here (needs root and loop support)";
    expect_nothing_written(block_device(loop.device()), dir.path(),
                           [&] { return sectors_written(loop.device()); });
}

TEST_F(ConfUpdate, NothingToWriteMakesNoCallThatWritesOrFlushes) {
    if (testing_arm64()) GTEST_SKIP() << "faults are injected into the host build only";
    make_rich_conf(conf);
    auto expect_only_reads = [&](const std::string& card, const std::vector<std::string>& files) {
        ASSERT_EQ(run_conf({"conf", card}, dir.path()).status, 0);
        for (const auto& options : {std::vector<std::string>{"--update"},
                                    std::vector<std::string>{"--update", "--verify"}}) {
            std::vector<std::string> args = options;
            args.insert(args.end(), {"conf", card});
            run_result r = run_conf(args, dir.path(), traced("1"));
            ASSERT_EQ(r.status, 0) << r.out;
            int reads = 0;
            for (const std::string& file : files)
                for (const traced_call& c : calls_to(r.err, file)) {
                    EXPECT_FALSE(changes_or_flushes(c)) << c.function << " on " << file;
                    reads += c.function == "pread";
                }
            EXPECT_GT(reads, 0) << "the trace shows no read of the card";
        }
    };
    expect_only_reads("card.img", {(dir / "card.img").string()});

    write_file(dir / "loop.img", std::string(1 << 20, '\0'));
    loop_device loop(dir / "loop.img");
    if (loop.device().empty()) GTEST_SKIP() << "no loop device here (needs root and loop support)";
    // The backing file is opened too, for its lock.
    expect_only_reads(loop.device(), {loop.device(), (dir / "loop.img").string()});
}

// A kernel update: slot 0 boots a new kernel and the old one moves to a rescue slot. The card
// also holds a file list, which stays where it is.
class ConfKernelUpdate : public ::testing::Test {
  protected:
    void SetUp() override {
        fs::create_directories(conf / "files");
        write_file(conf / "k1", plain('K', 30000, 1));
        write_file(conf / "k2", plain('K', new_kernel, 2));
        write_file(conf / "a", plain('F', 3000, 3));
        write_file(conf / "d", device_tree(700, 4));
        write_file(conf / "files/f", pattern(500, 5));
        write_file(conf / "boot.conf", "device_id = card-1\n" + slot(0, "main", "k1"));
        ASSERT_EQ(run_conf({"conf", "old.img"}, dir.path()).status, 0);
        old_card = read_file(dir / "old.img");
        // The old payloads lie less than 512 bytes apart: the new kernel goes after them all.
        kernel_at = next_payload_offset(read_map(dir / "old.img").data_end, 0);
        write_file(conf / "boot.conf", new_conf);
    }

    const std::string new_conf =
        "device_id = card-1\n" + slot(0, "main", "k2") + slot(2, "rescue", "k1");
    static constexpr std::uint64_t new_kernel = 40000;
    static constexpr std::uint64_t payloads = new_kernel + 30000 + 3000 + 700 + 500;
    // Two blocks change: position 1, where only slot 0's kernel entry changes, in its first
    // sector, and position 3, the new rescue slot. The file list in position 2 and the
    // superblock stay as they are.
    static constexpr unsigned blocks_changed = 2;
    // The writes that switch them: the first sector of position 1; position 3, which was all
    // zeros, without its magic, then the magic.
    static constexpr std::uint64_t block_write_bytes = 512 + 2048 + 8;
    static constexpr int block_writes = 3;

    const std::string report_tail = "Updated in place: " + std::to_string(new_kernel) + " of " +
                                    std::to_string(payloads) + " payload bytes written, " +
                                    std::to_string(blocks_changed) +
                                    " of 33 blocks changed, 0 bytes moved\n";
    scratch_dir dir;
    fs::path conf = dir / "conf";
    std::string old_card;
    std::uint64_t kernel_at = 0;
};

TEST_F(ConfKernelUpdate, ReportCountsTheNewKernelAndTheChangedBlocksAndTheDeviceSeesNoMore) {
    write_file(dir / "card.img", old_card);
    run_result r = run_conf({"--update", "conf", "card.img"}, dir.path());
    ASSERT_EQ(r.status, 0) << r.out;
    EXPECT_EQ(last_line(r.out), report_tail) << r.out;
    auto slot0 = conf_block(dir / "card.img", 0);
    auto rescue = conf_block(dir / "card.img", 2);
    auto old_slot0 = conf_block(dir / "old.img", 0);
    ASSERT_TRUE(slot0 && rescue && old_slot0);
    EXPECT_EQ(used_images(*slot0)[0], (image_ref{'L', static_cast<std::uint32_t>(kernel_at),
                                                 static_cast<std::uint32_t>(new_kernel)}));
    EXPECT_EQ(used_images(*rescue)[0], used_images(*old_slot0)[0]) << "the old kernel moved";

    write_file(dir / "loop.img", old_card + std::string((1 << 20) - old_card.size(), '\xee'));
    loop_device loop(dir / "loop.img");
    if (loop.device().empty()) GTEST_SKIP() << "no loop device here (needs root and loop support)";
    const std::uint64_t before = sectors_written(loop.device());
    r = run_conf({"--update", "conf", loop.device()}, dir.path());
    ASSERT_EQ(r.status, 0) << r.out;
    EXPECT_EQ(last_line(r.out), report_tail) << r.out;
    const std::uint64_t written = (sectors_written(loop.device()) - before) * 512;
    // The device's cache writes whole pages: those of the kernel, and one for each block write.
    // A full write would be at least 67584 + payloads bytes.
    EXPECT_LE(written, pages_touched(kernel_at, new_kernel) + block_writes * page_size);
    EXPECT_GE(written, new_kernel) << "the device's statistics do not show its writes";
}

TEST_F(ConfKernelUpdate, WritesExactlyTheNewKernelAndTheChangedBlocks) {
    write_file(dir / "card.img", old_card);
    run_result r =
        run_conf_in_process({"--update", "conf", "card.img"}, dir.path(), with_device_trace());
    ASSERT_EQ(r.status, 0) << r.out;
    struct range {
        std::uint64_t start, end;
    };
    const range may_change[] = {
        {kernel_at, kernel_at + new_kernel}, {2048, 4096}, {3 * 2048, 4 * 2048}};
    std::uint64_t bytes = 0;
    for (const traced_call& c : device_calls(r.err)) {
        if (c.function != "write" && c.function != "copy") continue;
        bytes += c.bytes;
        bool inside = false;
        for (const range& m : may_change)
            inside = inside || (c.offset >= m.start && c.offset + c.bytes <= m.end);
        EXPECT_TRUE(inside) << c.function << " of " << c.bytes << " bytes at " << c.offset;
    }
    EXPECT_EQ(bytes, new_kernel + block_write_bytes);
}

// SIGTERM while the new kernel is copied, or at the flush after it, stops the update before
// slot 0 is switched: the card keeps slot 0's old configuration (the rescue slot, whose kernel
// the card held, switches first), and the next update completes.
TEST_F(ConfKernelUpdate, InterruptedUpdateSaysEachConfigurationIsOldOrNew) {
    const struct {
        const char* where;
        std::string rule;
    } stops[] = {
        {"at the copy of the new kernel", "copy+" + std::to_string(kernel_at) + "#1:run"},
        {"at the first flush", "flush#1:run"},
    };
    for (const auto& stop : stops) {
        SCOPED_TRACE(stop.where);
        write_file(dir / "card.img", old_card);
        run_result r = run_conf_in_process({"--update", "conf", "card.img"}, dir.path(),
                                           with_device_faults(stop.rule, "kill -TERM $PPID"));
        EXPECT_EQ(r.status, 143) << r.out;
        EXPECT_EQ(r.err, "kelvo-conf: interrupted; each configuration on card.img is its old or "
                         "its new version; run --update again with the same configuration\n");
        const std::string card = read_file(dir / "card.img");
        EXPECT_EQ(card.substr(0, 8), ":BOOTFS:");
        EXPECT_TRUE(card.substr(0, 2 * 2048) == old_card.substr(0, 2 * 2048))
            << "the superblock or slot 0 was switched";
        r = run_conf({"--update", "conf", "card.img"}, dir.path());
        EXPECT_EQ(r.status, 0) << r.out;
        r = run_conf({"--check", "conf", "card.img"}, dir.path());
        EXPECT_EQ(r.out, "card.img is up to date\n");
        EXPECT_EQ(r.status, 0);
    }
}

// The new kernel is changed on the card after the update's flush and before it is read back.
// Each position that names it (slot 0, the file list that lists it, slot 3) goes back to its
// old version, whose payloads the update left intact: slot 0 boots its old kernel, the list
// lists what it listed, slot 3 is empty again. The rescue slot and the superblock stay new.
TEST_F(ConfKernelUpdate, FailedVerifyPutsBackTheOldVersionOfEachPositionThatNamesTheBadPayload) {
    fs::create_symlink("../k2", conf / "files/latest");
    write_file(conf / "boot.conf", new_conf + slot(3, "spare", "k2"));
    write_file(dir / "card.img", old_card);
    const std::uint64_t bad = kernel_at + 1000;
    ASSERT_NE(read_file(conf / "k2", 1000, 1), "\xff") << "the change would change nothing";
    run_result r = run_conf_in_process(
        {"--update", "--verify", "conf", "card.img"}, dir.path(),
        with_device_faults("drop-cache:run",
                           "printf '\\377' | dd of=card.img bs=1 seek=" + std::to_string(bad) +
                               " conv=notrunc status=none"));
    EXPECT_EQ(r.status, 1);
    const std::string tail = "ERROR: verification failed at byte " + std::to_string(bad) +
                             " of the partition\n"
                             "ERROR: no=0 keeps its old version\n"
                             "ERROR: file list block 1 keeps its old version\n"
                             "ERROR: no=3 keeps its old version\n";
    ASSERT_GE(r.out.size(), tail.size()) << r.out;
    EXPECT_EQ(r.out.substr(r.out.size() - tail.size()), tail) << r.out;
    const std::string card = read_file(dir / "card.img");
    for (int block : {0, 1, 2})
        EXPECT_TRUE(card.substr(2048 * std::size_t(block), 2048) ==
                    old_card.substr(2048 * std::size_t(block), 2048))
            << "block " << block << " is not as it was";
    EXPECT_EQ(card.substr(2048 * 4, 2048), std::string(2048, '\0')) << "slot 3 is not empty";
    EXPECT_EQ(card.substr(2048 * 3, 8), ":BFCONF:") << "the rescue slot lost its magic";

    r = run_unconf({"--list", "card.img"}, dir.path());
    EXPECT_EQ(findings_of(r.out), "findings: none\n");
    EXPECT_EQ(r.status, 0);
    // The next update writes them again.
    r = run_conf({"--update", "conf", "card.img"}, dir.path());
    EXPECT_EQ(r.status, 0) << r.out;
    r = run_conf({"--check", "conf", "card.img"}, dir.path());
    EXPECT_EQ(r.out, "card.img is up to date\n");
}

// Where the old version does not read back intact either (its kernel is the one changed), the
// position is unmarked; and an update that wrote nothing writes nothing when it reads back wrong.
TEST_F(ConfKernelUpdate,
       FailedVerifyUnmarksWhatCannotBePutBackAndAnUpdateThatWroteNothingWritesNothing) {
    // Slot 0 keeps k1 and gains a device tree; the card's k1 is changed before the read-back.
    write_file(conf / "d2", device_tree(300, 9));
    write_file(conf / "boot.conf", "device_id = card-1\n" + slot(0, "main", "k1") + "dtb2 = d2\n");
    write_file(dir / "card.img", old_card);
    const auto old_slot0 = conf_block(dir / "old.img", 0);
    ASSERT_TRUE(old_slot0);
    const std::uint64_t bad = used_images(*old_slot0)[0].off + 10;
    const std::string change = "printf '\\377' | dd of=card.img bs=1 seek=" + std::to_string(bad) +
                               " conv=notrunc status=none";
    run_result r = run_conf_in_process({"--update", "--verify", "--force", "conf", "card.img"},
                                       dir.path(), with_device_faults("drop-cache:run", change));
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out.substr(r.out.find("ERROR: verification")),
              "ERROR: verification failed at byte " + std::to_string(bad) +
                  " of the partition\nERROR: no=0 is unmarked\n");
    EXPECT_EQ(read_file(dir / "card.img").substr(2048, 8), std::string(8, '\0'));

    // Up to date, and read back wrong: nothing is written.
    write_file(dir / "card.img", old_card);
    write_file(conf / "boot.conf", "device_id = card-1\n" + slot(0, "main", "k1"));
    r = run_conf_in_process({"--update", "--verify", "--force", "conf", "card.img"}, dir.path(),
                            with_device_faults("drop-cache:run", change));
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(last_line(r.out),
              "ERROR: verification failed at byte " + std::to_string(bad) + " of the partition\n");
    std::string expected = old_card;
    expected[bad] = '\xff';
    EXPECT_TRUE(read_file(dir / "card.img") == expected) << "an update that wrote nothing wrote";
}

// The final flush fails after the new superblock went out: the run fails, and the superblock
// keeps its magic, since the configurations it marks are each old or new.
TEST_F(ConfKernelUpdate, FailedFinalFlushLeavesTheSuperblockMarked) {
    write_file(conf / "boot.conf", "device_id = card-2\n" + slot(0, "main", "k2"));
    auto expect_marked = [&](const card_view& card) {
        card.put(old_card);
        // --force: the card is another board's, by its device_id.
        run_result r = run_conf_in_process({"--update", "--force", "conf", card.path}, dir.path(),
                                           with_device_faults("sync:EIO"));
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(last_line(r.out), "ERROR: failed writing bootfs!!! " + error_text(EIO) + "\n")
            << r.out;
        const std::string sb = card.get().substr(0, 32);
        EXPECT_EQ(sb.substr(0, 8), ":BOOTFS:");
        EXPECT_EQ(sb.substr(16, 7), std::string("card-2\0", 7)) << "not the new superblock";
        r = run_conf({"--update", "conf", card.path}, dir.path());
        EXPECT_EQ(r.status, 0) << r.out;
        r = run_conf({"--check", "conf", card.path}, dir.path());
        EXPECT_EQ(r.out, card.path + " is up to date\n");
    };
    expect_marked(image_file(dir / "card.img"));

    write_file(dir / "loop.img", std::string(1 << 20, '\0'));
    loop_device loop(dir / "loop.img");
    if (loop.device().empty()) GTEST_SKIP() << "no loop device here (needs root and loop support)";
    expect_marked(block_device(loop.device()));
}

// An update needs to know what the card holds: a target without a sound boot partition is
// refused, by --check too, before anything is written.
TEST_F(ConfUpdate, TargetWithoutASoundPartitionIsRefusedBeforeAnyWrite) {
    make_minimal_conf(conf);
    ASSERT_EQ(run_conf({"conf", "valid.img"}, dir.path()).status, 0);
    const std::string valid = read_file(dir / "valid.img");
    auto edited = [&](std::size_t at, const std::string& bytes) {
        return std::string(valid).replace(at, bytes.size(), bytes);
    };
    // Slot 0 with its kernel at 67584, its firmware where given and its device tree at
    // 73728, in a partition of the given size.
    auto crafted = [&](std::uint32_t atf_at, std::size_t size) {
        partition_builder()
            .conf(0, "a", "", {{'L', 67584, 4096}, {'A', atf_at, 100}, {'D', 73728, 100}})
            .put(67584, pattern(4096))
            .put(73728, device_tree(100))
            .truncate(size)
            .write(dir / "crafted.img");
        return read_file(dir / "crafted.img");
    };
    // Laid out soundly, the crafted partition is taken, and differs from the configuration.
    write_file(dir / "card.img", crafted(71680, 74240));
    ASSERT_EQ(run_conf({"--check", "conf", "card.img"}, dir.path()).status, 1);
    const struct {
        const char* what;
        std::string bytes;
        const char* unsound; // the first finding unfit for an update, or null: none at all
    } cases[] = {
        {"all zeros", std::string(256 << 10, '\0'), nullptr},
        {"no magic", edited(0, std::string(8, '\0')), nullptr},
        {"version 2", edited(8, std::string("\0\0\0\2", 4)), nullptr},
        {"entries that overlap", crafted(67584 + 2048, 74240), "overlap"},
        {"an entry in the metadata", crafted(1024, 74240), "in-metadata"},
        {"an entry past the end", crafted(71680, 73778), "past-end"},
        {"an entry off a multiple of 512", crafted(71680 + 48, 74240), "misaligned"},
        // The firmware starts in the metadata and runs into the kernel: in-metadata comes
        // first in the listing, before the overlaps.
        {"two faults", crafted(67584 - 50, 74240), "in-metadata"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string refusal =
            c.unsound ? "ERROR: card.img holds an unsound boot partition (" +
                            std::string(c.unsound) + "); write it whole without --update\n"
                      : "ERROR: card.img holds no boot partition to update; write it whole "
                        "without --update\n";
        write_file(dir / "card.img", c.bytes);
        run_result r = run_conf({"--update", "conf", "card.img"}, dir.path());
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.out, refusal);
        EXPECT_EQ(r.err, "");
        EXPECT_TRUE(read_file(dir / "card.img") == c.bytes);
        r = run_conf({"--check", "conf", "card.img"}, dir.path());
        EXPECT_EQ(r.status, 2);
        EXPECT_EQ(r.out, refusal);
        EXPECT_TRUE(read_file(dir / "card.img") == c.bytes);
    }
}

// Findings that leave the place of every payload known do not stop an update, which rewrites
// what they are about: the updated card lists without findings.
TEST_F(ConfUpdate, FindingsThatKeepEveryPayloadInItsPlaceAreUpdatedAway) {
    make_minimal_conf(conf);
    const struct {
        const char* what;
        std::string name;
        std::string dtb;
        std::vector<raw_file> files;
    } cases[] = {
        {"a name with a line feed", "a\nb", device_tree(100), {}},
        {"a device tree that is none", "a", pattern(100), {}},
        {"a name twice in a file list",
         "a",
         device_tree(100),
         {{"x", 74240, 10}, {"x", 74752, 10}}},
        {"a file name with a slash", "a", device_tree(100), {{"a/b", 74240, 10}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        partition_builder()
            .conf(0, c.name, "", {{'L', 67584, 4096}, {'A', 71680, 100}, {'D', 73728, 100}})
            .files(2, c.files)
            .put(67584, pattern(4096))
            .put(73728, c.dtb)
            .truncate(75264)
            .write(dir / "card.img");
        ASSERT_EQ(run_unconf({"--list", "card.img"}, dir.path()).status, 1);
        run_result r = run_conf({"--update", "conf", "card.img"}, dir.path());
        EXPECT_EQ(r.status, 0) << r.out;
        r = run_unconf({"--list", "card.img"}, dir.path());
        EXPECT_EQ(r.status, 0) << r.out;
    }
}

// New payloads go where nothing the card names lies: after the old kernel, which the card
// still boots until the update is done. A device that ends before that is refused; an image
// file grows, and is never made shorter.
TEST_F(ConfUpdate, NewPayloadsThatFindNoRoomOnADeviceAreRefusedAndAnImageFileGrows) {
    fs::create_directories(conf / "files");
    write_file(conf / "k1", plain('K', 100000, 1));
    write_file(conf / "k2", plain('K', 100000, 2));
    write_file(conf / "a", plain('F', 3000, 3));
    write_file(conf / "d", device_tree(700, 4));
    write_file(conf / "boot.conf", slot(0, "main", "k1"));
    ASSERT_EQ(run_conf({"conf", "old.img"}, dir.path()).status, 0);
    const std::string old_card = read_file(dir / "old.img");
    const std::uint64_t kernel_at = next_payload_offset(read_map(dir / "old.img").data_end, 0);
    const std::uint64_t kernel_end = kernel_at + 100000;
    // A full write of the new configuration fits the device: only the update does not.
    write_file(conf / "boot.conf", slot(0, "main", "k2"));
    const std::uint64_t device_size = old_card.size() + 8192;
    ASSERT_LT(device_size, kernel_end);

    // Grown to the new kernel's end, rounded up to 512.
    write_file(dir / "card.img", old_card);
    run_result r = run_conf({"--update", "conf", "card.img"}, dir.path());
    ASSERT_EQ(r.status, 0) << r.out;
    EXPECT_EQ(fs::file_size(dir / "card.img"), next_payload_offset(kernel_end, 0));
    auto slot0 = conf_block(dir / "card.img", 0);
    ASSERT_TRUE(slot0);
    EXPECT_EQ(slot0->images[0].payload.offset, kernel_at);
    EXPECT_EQ(run_unconf({"--list", "card.img"}, dir.path()).status, 0);
    // A longer file keeps its length.
    write_file(dir / "long.img", old_card + std::string((1 << 20) - old_card.size(), '\0'));
    r = run_conf({"--update", "conf", "long.img"}, dir.path());
    ASSERT_EQ(r.status, 0) << r.out;
    EXPECT_EQ(fs::file_size(dir / "long.img"), 1u << 20);
    EXPECT_EQ(run_conf({"--check", "conf", "long.img"}, dir.path()).status, 0);

    write_file(dir / "dev.img", old_card + std::string(device_size - old_card.size(), '\xee'));
    loop_device loop(dir / "dev.img");
    if (loop.device().empty()) GTEST_SKIP() << "no loop device here (needs root and loop support)";
    const std::string before = read_file(loop.device());
    r = run_conf({"--update", "conf", loop.device()}, dir.path());
    EXPECT_EQ(r.status, 3);
    // The least room: the old payloads and the new kernel beside them, each rounded up to 512.
    auto footprint = [](std::uint64_t n) { return next_payload_offset(0, n); };
    const std::uint64_t needed =
        footprint(100000) + footprint(3000) + footprint(700) + footprint(100000);
    auto refusal = [&](const std::string& device, std::uint64_t has) {
        return "ERROR: " + device + " has no room to update in place: it needs a data space of " +
               std::to_string(needed) + " bytes and has " + std::to_string(has) +
               "; write it whole without --update\n";
    };
    EXPECT_EQ(r.out, refusal(loop.device(), device_size - data_space_start));
    EXPECT_TRUE(read_file(loop.device()) == before);
    // A device of exactly the data space the refusal names takes the same update; one a sector
    // smaller is refused with the same figure.
    write_file(dir / "tight.img",
               old_card + std::string(data_space_start + needed - 512 - old_card.size(), '\xee'));
    loop_device tight(dir / "tight.img");
    ASSERT_FALSE(tight.device().empty());
    r = run_conf({"--update", "conf", tight.device()}, dir.path());
    EXPECT_EQ(r.status, 3);
    EXPECT_EQ(r.out, refusal(tight.device(), needed - 512));
    write_file(dir / "roomy.img",
               old_card + std::string(data_space_start + needed - old_card.size(), '\xee'));
    loop_device roomy(dir / "roomy.img");
    ASSERT_FALSE(roomy.device().empty());
    r = run_conf({"--update", "conf", roomy.device()}, dir.path());
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_EQ(run_conf({"--check", "conf", roomy.device()}, dir.path()).status, 0);
}

// Which board a card belongs to: its superblock's device_id against the configuration's. Only
// where both name one and they differ is the card another board's: an update refuses it unless
// forced, a check says so as its first line, a full write warns and goes on.
TEST_F(ConfUpdate, AnotherBoardsCardIsRefusedUnlessForcedToldByACheckAndWarnedOfByAFullWrite) {
    fs::create_directories(conf / "files");
    write_file(conf / "k1", plain('K', 5000, 1));
    write_file(conf / "k2", plain('K', 6000, 2));
    write_file(conf / "a", plain('F', 1000, 3));
    write_file(conf / "d", device_tree(600, 4));
    auto boot_conf = [](const std::string& id, const char* kernel) {
        return (id.empty() ? "" : "device_id = " + id + "\n") + slot(0, "main", kernel);
    };
    const struct {
        const char* what;
        std::string card_id, conf_id;
        bool other;
    } boards[] = {
        {"the same board", "board-a", "board-a", false},
        {"another board", "board-a", "board-b", true},
        {"a card without a device_id", "", "board-b", false},
        {"a configuration without one", "board-a", "", false},
    };
    const std::string card = "card.img";
    for (const auto& b : boards) {
        SCOPED_TRACE(b.what);
        write_file(conf / "boot.conf", boot_conf(b.card_id, "k1"));
        ASSERT_EQ(run_conf({"conf", card}, dir.path()).status, 0);
        const std::string old = read_file(dir / card);
        write_file(conf / "boot.conf", boot_conf(b.conf_id, "k2"));
        const std::string refusal = "ERROR: card.img holds the boot partition of '" + b.card_id +
                                    "', not of '" + b.conf_id +
                                    "'; add --force to update it anyway\n";

        run_result r = run_conf({"--check", "conf", card}, dir.path());
        EXPECT_EQ(r.status, 1);
        const std::string first = r.out.substr(0, r.out.find('\n') + 1);
        if (b.other)
            EXPECT_EQ(first, "card.img holds the boot partition of 'board-a', not of 'board-b'\n");
        else
            EXPECT_EQ(r.out.find("holds the boot partition"), std::string::npos) << r.out;

        r = run_conf({"--update", "conf", card}, dir.path());
        EXPECT_EQ(r.status, b.other ? 1 : 0) << r.out;
        if (b.other) {
            EXPECT_EQ(r.out, refusal);
            EXPECT_TRUE(read_file(dir / card) == old) << "a refused update wrote";
            r = run_conf({"--update", "--force", "conf", card}, dir.path());
            EXPECT_EQ(r.status, 0) << r.out;
        }
        EXPECT_EQ(run_conf({"--check", "conf", card}, dir.path()).out, "card.img is up to date\n");

        write_file(dir / card, old);
        r = run_conf({"conf", card}, dir.path());
        EXPECT_EQ(r.status, 0);
        const std::string warning = "WARNING: card.img held the boot partition of 'board-a'\n";
        EXPECT_EQ(r.out.find(warning) != std::string::npos, b.other) << r.out;
    }
}

TEST_F(ConfUpdate, MissingTargetIsNotCreated) {
    make_minimal_conf(conf);
    run_result r = run_conf({"--update", "conf", "card.img"}, dir.path());
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, sys_error("can't open block device\n", ENOENT));
    for (const auto& [name, content] : tree(dir.path()))
        EXPECT_TRUE(name.starts_with("conf")) << name << " was created";
}

// With every position taken by a configuration, a file of files/ finds no list to name it: a
// full write stores it all the same, an update writes nothing that no entry names, and each
// says so. A file that an image names too is stored as that image either way.
TEST_F(ConfUpdate, FilesThatFindNoPositionAreNotStoredByAnUpdate) {
    fs::create_directories(conf / "files");
    write_file(conf / "k", plain('K', 3000, 1));
    write_file(conf / "a", plain('F', 2000, 2));
    write_file(conf / "d", device_tree(700, 3));
    write_file(conf / "files/kern", plain('K', 4000, 4));
    auto slots = [&](const std::string& name_of_1) {
        std::string text = slot(0, "main", "files/kern");
        for (int i = 1; i < 32; ++i)
            text += slot(i, i == 1 ? name_of_1 : "s", "k");
        write_file(conf / "boot.conf", text);
    };
    slots("s");
    ASSERT_EQ(run_conf({"conf", "card.img"}, dir.path()).status, 0);
    const std::string extra = plain('X', 5000, 5);
    write_file(conf / "files/extra.txt", extra);
    slots("renamed");

    const std::string update_warnings =
        "WARNING: 1 of 2 extra files are not listed, and --update does not store them\n"
        "WARNING: 1 of 2 extra files are stored but not listed: no block position is free\n"
        "WARNING: files/extra.txt is not listed, and --update does not store it\n"
        "WARNING: files/kern is stored but not listed\n";
    run_result r = run_conf({"--update", "conf", "card.img"}, dir.path());
    ASSERT_EQ(r.status, 0) << r.out;
    EXPECT_NE(r.out.find(update_warnings + "Total filesystem size"), std::string::npos) << r.out;
    const std::string card = read_file(dir / "card.img");
    EXPECT_EQ(card.find(extra), std::string::npos) << "the unlisted file was written";
    EXPECT_EQ(conf_block(dir / "card.img", 1)->name, "renamed");
    EXPECT_EQ(run_unconf({"--list", "card.img"}, dir.path()).status, 0);

    r = run_conf({"--update", "--strict", "conf", "card.img"}, dir.path());
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out,
              update_warnings + "ERROR: 4 warnings, and --strict is given; nothing written\n");

    r = run_conf({"conf", "full.img"}, dir.path());
    ASSERT_EQ(r.status, 0) << r.out;
    EXPECT_NE(r.out.find("WARNING: 2 of 2 extra files are stored but not listed: no block "
                         "position is free\n"
                         "WARNING: files/extra.txt is stored but not listed\n"
                         "WARNING: files/kern is stored but not listed\n"
                         "Total filesystem size"),
              std::string::npos)
        << r.out;
    EXPECT_NE(read_file(dir / "full.img").find(extra), std::string::npos);
}

// The refusal of a command line: the message, then the usage.
std::string usage(const std::string& message) {
    return "ERROR: " + message +
           "\nUsage: kelvo-conf [--verify] [--strict] [--force] [--update] [--device-id ID] "
           "[--depfile FILE] <conf-dir> <blk-dev>\n"
           "       kelvo-conf --check [--device-id ID] <conf-dir> <blk-dev>\n\n"
           "Example: kelvo-conf /boot /dev/mmcblk1p1\n";
}

TEST_F(ConfUpdate, UpdateAndCheckExcludeEachOther) {
    make_minimal_conf(conf);
    ASSERT_EQ(run_conf({"conf", "card.img"}, dir.path()).status, 0);
    const std::string card = read_file(dir / "card.img");
    for (const auto& args : {std::vector<std::string>{"--update", "--check", "conf", "card.img"},
                             std::vector<std::string>{"conf", "--check", "card.img", "--update"}}) {
        run_result r = run_conf(args, dir.path());
        EXPECT_EQ(r.status, 2);
        EXPECT_EQ(r.out, usage("--update and --check exclude each other"));
    }
    EXPECT_TRUE(read_file(dir / "card.img") == card);
}

// --check against a card written from one configuration, changed in one way at a time, then in
// every way at once for the order of the lines.
class ConfCheck : public ::testing::Test {
  protected:
    static std::string base_conf() {
        return "device_id = board\n"
               "no = 0\nname = main\nbootargs = console=ttyS0\nlinux = k1\ninitramfs = i\n"
               "atf = a\ndtb = d\n" +
               slot(2, "other", "k1") + slot(4, "third", "k2");
    }
    // Writes the configuration and the card from it, whose file list lands in position 2.
    void write_base() {
        fs::remove_all(conf);
        fs::create_directories(conf / "files");
        write_file(conf / "k1", plain('K', 9000, 1));
        write_file(conf / "k2", plain('K', 7000, 2));
        write_file(conf / "i", plain('I', 3000, 3));
        write_file(conf / "a", plain('F', 2000, 4));
        write_file(conf / "d", device_tree(600, 5));
        write_file(conf / "d2", device_tree(300, 6));
        write_file(conf / "files/f1", pattern(400, 7));
        write_file(conf / "files/f2", pattern(800, 8));
        write_file(conf / "boot.conf", base_conf());
        ASSERT_EQ(run_conf({"conf", "card.img"}, dir.path()).status, 0);
    }
    void set_conf(const std::string& text) { write_file(conf / "boot.conf", text); }
    void unmark(int block) {
        std::string card = read_file(dir / "card.img");
        card.replace(bootfs::position_no::of_block(block).value().offset(), 8,
                     std::string(8, '\0'));
        write_file(dir / "card.img", card);
    }
    static std::string replaced(std::string text, const std::string& from, const std::string& to) {
        std::size_t at = text.find(from);
        if (at == std::string::npos) throw std::runtime_error("no '" + from + "' in boot.conf");
        return text.replace(at, from.size(), to);
    }
    scratch_dir dir;
    fs::path conf = dir / "conf";
};

TEST_F(ConfCheck, EachDifferenceHasItsLineAndNothingIsWritten) {
    const std::string base = base_conf();
    // The last line of a card that differs: what an update would write, move and switch.
    auto summary = [](int written, int positions) {
        return std::to_string(written) + " bytes to write, 0 bytes to move, " +
               std::to_string(positions) + " positions to switch\n";
    };
    const struct {
        const char* what;
        std::function<void()> change;
        std::string lines;
    } cases[] = {
        {"nothing", [] {}, "card.img is up to date\n"},
        {"device_id", [&] { set_conf(replaced(base, "= board", "= board-2")); },
         "card.img holds the boot partition of 'board', not of 'board-2'\n" + summary(0, 0)},
        {"a new slot", [&] { set_conf(base + slot(3, "new", "k1")); },
         "no=3: new configuration\n" + summary(0, 1)},
        {"a slot removed", [&] { set_conf(replaced(base, slot(2, "other", "k1"), "")); },
         "no=2: configuration removed\n" + summary(0, 1)},
        {"a name", [&] { set_conf(replaced(base, "name = main", "name = Main")); },
         "no=0: name differs\n" + summary(0, 1)},
        {"bootargs", [&] { set_conf(replaced(base, "ttyS0", "ttyS1")); },
         "no=0: bootargs differs\n" + summary(0, 1)},
        {"bootargs dropped", [&] { set_conf(replaced(base, "bootargs = console=ttyS0\n", "")); },
         "no=0: bootargs differs\n" + summary(0, 1)},
        {"an image added", [&] { set_conf(replaced(base, "dtb = d\n", "dtb = d\ndtb2 = d2\n")); },
         "no=0: dtb2 added\n" + summary(300, 1)},
        {"an image removed", [&] { set_conf(replaced(base, "initramfs = i\n", "")); },
         "no=0: initramfs removed\n" + summary(0, 1)},
        {"new bytes in a kernel", [&] { write_file(conf / "k2", plain('K', 7000, 9)); },
         "no=4: linux differs (7000 -> 7000 bytes)\n" + summary(7000, 1)},
        {"a slot boots another kernel",
         [&] { set_conf(replaced(base, "linux = k1", "linux = k2")); },
         "no=0: linux differs (9000 -> 7000 bytes)\n" + summary(0, 1)},
        // Slot 0 keeps the kernel's place; slot 2's copy has to go elsewhere.
        {"a copy of a shared kernel",
         [&] {
             fs::copy_file(conf / "k1", conf / "k1-copy");
             set_conf(replaced(base, "linux = k1", "linux = k1-copy"));
         },
         "position 3 differs\n" + summary(9000, 1)},
        {"a new extra file", [&] { write_file(conf / "files/f3", pattern(100, 10)); },
         "files/f3 is new\n" + summary(100, 1)},
        {"an extra file removed", [&] { fs::remove(conf / "files/f1"); },
         "files/f1 is gone\n" + summary(0, 1)},
        {"an extra file changed", [&] { write_file(conf / "files/f2", pattern(800, 11)); },
         "files/f2 differs (800 -> 800 bytes)\n" + summary(800, 1)},
        {"an unmarked position", [&] { unmark(5); },
         "no=4: new configuration\nposition 5 is unmarked\n" + summary(7000, 1)},
        {"everything at once",
         [&] {
             std::string text = replaced(base, "= board", "= board-2");
             text = replaced(text,
                             "name = main\nbootargs = console=ttyS0\nlinux = k1\ninitramfs = i\n",
                             "name = Main\nbootargs = quiet\nlinux = k2\n");
             text = replaced(text, "dtb = d\n", "dtb = d\ndtb2 = d2\n");
             text = replaced(text, slot(2, "other", "k1"), slot(3, "new", "k1"));
             set_conf(text);
             write_file(conf / "files/f0", pattern(100, 12));
             fs::remove(conf / "files/f1");
             write_file(conf / "files/f2", pattern(800, 13));
             unmark(5);
         },
         "card.img holds the boot partition of 'board', not of 'board-2'\n"
         "no=0: name differs\n"
         "no=0: bootargs differs\n"
         "no=0: linux differs (9000 -> 7000 bytes)\n"
         "no=0: initramfs removed\n"
         "no=0: dtb2 added\n"
         "no=2: configuration removed\n"
         "no=3: new configuration\n"
         "no=4: new configuration\n"
         "files/f0 is new\n"
         "files/f1 is gone\n"
         "files/f2 differs (800 -> 800 bytes)\n"
         "position 5 is unmarked\n" +
             summary(8200, 5)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        write_base();
        c.change();
        const std::string card = read_file(dir / "card.img");
        run_result r = run_conf({"--check", "conf", "card.img"}, dir.path());
        EXPECT_EQ(r.out, c.lines);
        EXPECT_EQ(r.status, c.lines == "card.img is up to date\n" ? 0 : 1);
        EXPECT_EQ(r.err, "");
        EXPECT_TRUE(read_file(dir / "card.img") == card) << "--check wrote to the card";
    }
}

// Errors exit 2, so that a script tells a card that differs from a check that failed.
TEST_F(ConfCheck, ErrorsExitTwo) {
    write_base();
    const std::string card = read_file(dir / "card.img");
    write_file(dir / "zeros.img", std::string(128 << 10, '\0'));
    fs::create_directories(dir / "empty/files");
    const struct {
        const char* what;
        std::vector<std::string> args;
        std::string out, err;
    } cases[] = {
        {"no boot partition",
         {"--check", "conf", "zeros.img"},
         "ERROR: zeros.img holds no boot partition to update; write it whole without --update\n",
         ""},
        {"a missing target",
         {"--check", "conf", "missing.img"},
         "",
         sys_error("can't open block device\n", ENOENT)},
        {"boot.conf missing",
         {"--check", "empty", "card.img"},
         "ERROR: can't open empty/boot.conf\n",
         ""},
        // A usage error is an error too, wherever --check stands before "--".
        {"a missing operand", {"--check", "conf"}, usage("missing options"), ""},
        {"an unknown option",
         {"conf", "--chek", "card.img", "--check"},
         usage("unknown option '--chek'"),
         ""},
        {"with --update",
         {"conf", "card.img", "--update", "--check"},
         usage("--update and --check exclude each other"),
         ""},
        {"with --depfile",
         {"--depfile", "d", "--check", "conf", "card.img"},
         usage("--depfile and --check exclude each other"),
         ""},
        {"--depfile without its argument",
         {"--check", "conf", "card.img", "--depfile"},
         usage("--depfile needs an argument"),
         ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        run_result r = run_conf(c.args, dir.path());
        EXPECT_EQ(r.status, 2);
        EXPECT_EQ(r.out, c.out);
        EXPECT_EQ(r.err, c.err);
    }
    // After "--" it is an operand, and the refusal is an ordinary one.
    run_result r = run_conf({"--chek", "conf", "--", "--check"}, dir.path());
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, usage("unknown option '--chek'"));
    // Nor is a --depfile's argument named --check the option.
    r = run_conf({"--depfile", "--check", "conf"}, dir.path());
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, usage("missing options"));
    EXPECT_FALSE(fs::exists(dir / "--check"));
    EXPECT_FALSE(fs::exists(dir / "missing.img"));
    EXPECT_TRUE(read_file(dir / "card.img") == card);
}

TEST_F(ConfCheck, OutputThatCannotBeWrittenExitsTwo) {
    if (testing_arm64()) GTEST_SKIP() << "the shell starts the host build";
    write_base();
    for (bool differs : {false, true}) {
        SCOPED_TRACE(differs ? "a card that differs" : "a card that is up to date");
        if (differs) write_file(conf / "files/f3", pattern(100, 10));
        run_result r = run_command(
            {"sh", "-c", "exec \"$0\" --check conf card.img >/dev/full", KELVO_DEFAULT_CONF},
            dir.path());
        EXPECT_EQ(r.status, 2);
        EXPECT_EQ(r.err,
                  "kelvo-conf: the report could not be written: " + error_text(ENOSPC) + "\n");
    }
}

// A configuration that is only warned of still checks: --strict fails a write, not a check, and
// --force has nothing to force.
TEST_F(ConfCheck, IgnoresStrictAndForce) {
    write_base();
    write_file(conf / "d2", "no device tree");
    set_conf(replaced(base_conf(), "dtb = d\n", "dtb = d\ndtb2 = d2\n"));
    const std::string warning = "WARNING: no=0: dtb2 'conf/d2' is not a flattened device tree\n";
    ASSERT_EQ(run_conf({"conf", "card.img"}, dir.path()).status, 0);
    const std::string card = read_file(dir / "card.img");
    run_result r = run_conf({"--update", "--strict", "conf", "card.img"}, dir.path());
    EXPECT_EQ(r.out, warning + "ERROR: 1 warning, and --strict is given; nothing written\n");
    EXPECT_EQ(r.status, 1);

    r = run_conf({"--check", "--strict", "--force", "conf", "card.img"}, dir.path());
    EXPECT_EQ(r.out, warning + "card.img is up to date\n");
    EXPECT_EQ(r.status, 0);
    set_conf(replaced(replaced(base_conf(), "dtb = d\n", "dtb = d\ndtb2 = d2\n"), "name = main",
                      "name = Main"));
    r = run_conf({"--strict", "--check", "conf", "--force", "card.img"}, dir.path());
    EXPECT_EQ(r.out, warning +
                         "no=0: name differs\n0 bytes to write, 0 bytes to move, 1 positions to "
                         "switch\n");
    EXPECT_EQ(r.status, 1);
    EXPECT_TRUE(read_file(dir / "card.img") == card);
}

} // namespace
} // namespace kt
