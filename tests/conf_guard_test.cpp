// What keeps the compiler off the wrong storage and a card that cannot boot off the shelf:
// another tool's signature, a lock, a second name for one storage and an output into an input
// are refused before any write; contents that cannot boot are warned of, and --strict fails on
// them; an image file is replaced whole or not at all.

#include "bootfs/partition_map.h"
#include "fault_trace.h"
#include "harness.h"

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <functional>
#include <gtest/gtest.h>
#include <optional>
#include <set>
#include <sys/file.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

namespace kt {
namespace {

constexpr std::size_t card_size = 2 << 20;

class ConfGuard : public ::testing::Test {
  protected:
    void SetUp() override {
        make_minimal_conf(old_conf, {.kernel = 9000, .atf = 300, .dtb = 700});
        ASSERT_EQ(run_conf({"old", "old.img"}, dir.path()).status, 0);
        old_partition = read_file(dir / "old.img");
        fs::remove(dir / "old.img");
        make_minimal_conf(conf);
        ASSERT_EQ(run_conf({"conf", "ref.img"}, dir.path()).status, 0);
        new_partition = read_file(dir / "ref.img");
        fs::remove(dir / "ref.img");
    }
    run_result compile(const std::string& target, const std::vector<std::string>& options = {},
                       const env_list& env = {}) {
        std::vector<std::string> args = options;
        args.push_back("conf");
        args.push_back(target);
        return run_conf(args, dir.path(), env);
    }
    // The names in a directory: what a run created or left beside its target.
    static std::set<std::string> names_in(const fs::path& d) {
        std::set<std::string> names;
        for (const auto& e : fs::directory_iterator(d))
            names.insert(e.path().filename().string());
        return names;
    }
    // A device keeps its old bytes between and after the payloads: it holds the new partition
    // where its superblock, block positions and every payload are those of the image file.
    bool holds_new_partition(const std::string& device) const {
        const std::string bytes = read_file(device, 0, new_partition.size());
        auto same = [&](std::uint64_t off, std::uint64_t len) {
            return off + len <= bytes.size() &&
                   bytes.compare(off, len, new_partition, off, len) == 0;
        };
        if (!same(0, bootfs::data_space_start)) return false;
        const bootfs::partition_map m = bootfs::decode_partition(
            {reinterpret_cast<const std::uint8_t*>(new_partition.data()), new_partition.size()},
            new_partition.size());
        for (const bootfs::position& p : m.positions)
            for (const bootfs::image_entry& i : p.images)
                if (!same(i.payload.offset, i.payload.length)) return false;
        return true;
    }
    // An update has nothing to keep on a card without a boot partition, and says so first, with
    // --force or without: a hint to add --force would only lead to that refusal.
    void expect_nothing_to_update(const std::string& target, const fs::path& bytes) {
        const std::string before = read_file(bytes);
        for (const auto& options : {std::vector<std::string>{"--update"},
                                    std::vector<std::string>{"--update", "--force"}}) {
            run_result r = compile(target, options);
            EXPECT_EQ(r.status, 1);
            EXPECT_EQ(r.out, "ERROR: " + target +
                                 " holds no boot partition to update; write it whole without "
                                 "--update\n");
            EXPECT_TRUE(read_file(bytes) == before);
        }
    }
    scratch_dir dir;
    fs::path old_conf = dir / "old";
    fs::path conf = dir / "conf";
    std::string old_partition, new_partition;
};

std::string mode_of(const fs::path& path) {
    struct stat st {};
    if (lstat(path.c_str(), &st) != 0) return "<missing>";
    char text[8];
    std::snprintf(text, sizeof text, "%04o", st.st_mode & 07777);
    return text;
}

// ---- what other tools leave on a target

// A classic boot record with one primary partition, from sector 2048 and 1024 sectors long by
// default, and three unused entries, over whatever the file held.
void put_dos_table(const fs::path& path, std::uint32_t start = 2048, std::uint32_t sectors = 1024) {
    std::string bytes = read_file(path);
    unsigned char entry[16] = {0, 0, 0, 0, 0x83};
    for (int i = 0; i < 4; ++i) {
        entry[8 + i] = static_cast<unsigned char>(start >> (8 * i));
        entry[12 + i] = static_cast<unsigned char>(sectors >> (8 * i));
    }
    bytes.replace(446, 64, std::string(64, '\0'));
    bytes.replace(446, 16, reinterpret_cast<const char*>(entry), 16);
    bytes.replace(510, 2, "\x55\xaa");
    write_file(path, bytes);
}

int luks2(const fs::path& path) {
    const std::string key = path.string() + ".key";
    write_file(key, "not a secret");
    int status = run_command({"sh", "-c",
                              "command -v cryptsetup >/dev/null || exit 127; cryptsetup "
                              "luksFormat -q --type luks2 --luks2-metadata-size 128k --pbkdf "
                              "pbkdf2 --pbkdf-force-iterations 1000 --key-file \"$1\" \"$0\"",
                              path.string(), key})
                     .status;
    fs::remove(key);
    return status;
}

// An md member of the 0.90 format: a superblock of 4 KiB that begins with its magic and its
// version, 0.90.
int md_0_90(const fs::path& path) {
    std::string bytes = read_file(path);
    const std::size_t at = (bytes.size() & ~std::size_t{0xffff}) - 0x10000;
    const unsigned char start[12] = {0xfc, 0x4e, 0x2b, 0xa9, 0, 0, 0, 0, 90, 0, 0, 0};
    bytes.replace(at, 4096, std::string(4096, '\0'));
    bytes.replace(at, sizeof start, reinterpret_cast<const char*>(start), sizeof start);
    write_file(path, bytes);
    return 0;
}

struct foreign {
    const char* what;
    const char* tool;                         // named where it is missing
    std::function<int(const fs::path&)> make; // the exit status of the tool; 127: missing
};

std::vector<foreign> foreign_contents() {
    auto tool = [](std::vector<std::string> argv) {
        return [argv](const fs::path& path) {
            std::vector<std::string> a = argv;
            a.push_back(path.string());
            return run_command(a).status;
        };
    };
    return {
        {"an ext4 file system", "mkfs.ext4", tool({"mkfs.ext4", "-q", "-F"})},
        {"a vfat file system", "mkfs.vfat", tool({"mkfs.vfat"})},
        {"a swap signature", "mkswap", tool({"mkswap"})},
        {"a dos partition table", "",
         [](const fs::path& path) {
             put_dos_table(path);
             return 0;
         }},
        {"a gpt partition table", "sfdisk",
         [](const fs::path& path) {
             return run_command({"sh", "-c",
                                 "command -v sfdisk >/dev/null || exit 127; printf 'label: "
                                 "gpt\\nstart=2048, size=1024\\n' | sfdisk -q \"$0\"",
                                 path.string()})
                 .status;
         }},
        // Its second header at 128 KiB, past the partition's bytes.
        {"a crypto_LUKS signature", "cryptsetup", luks2},
        // Its superblock 64 KiB before the last 64 KiB boundary: at the end, never written.
        {"a linux_raid_member signature", "", md_0_90},
    };
}

// Makes a card-sized file with the row's content, or says which tool is missing.
bool make_foreign(const foreign& f, const fs::path& path, std::string& missing) {
    write_file(path, std::string(card_size, '\x5a'));
    int status = f.make(path);
    if (status == 127) {
        missing += std::string(missing.empty() ? "" : ", ") + f.tool;
        return false;
    }
    EXPECT_EQ(status, 0) << "making " << f.what;
    return status == 0;
}

TEST_F(ConfGuard, ForeignContentOfAnImageFileIsOverwrittenOnlyWithForce) {
    std::string missing;
    for (const foreign& f : foreign_contents()) {
        SCOPED_TRACE(f.what);
        if (!make_foreign(f, dir / "card.img", missing)) continue;
        const std::string before = read_file(dir / "card.img");
        run_result r = compile("card.img");
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.out, "ERROR: card.img holds " + std::string(f.what) +
                             "; add --force to overwrite it\n");
        EXPECT_TRUE(read_file(dir / "card.img") == before);
        EXPECT_EQ(names_in(dir.path()), (std::set<std::string>{"card.img", "conf", "old"}));
        expect_nothing_to_update("card.img", dir / "card.img");

        r = compile("card.img", {"--force"});
        EXPECT_EQ(r.status, 0) << r.out;
        EXPECT_TRUE(read_file(dir / "card.img") == new_partition);
        EXPECT_EQ(run_unconf({"--list", "card.img"}, dir.path()).status, 0);
        EXPECT_EQ(compile("card.img").status, 0);
        EXPECT_EQ(names_in(dir.path()), (std::set<std::string>{"card.img", "conf", "old"}));
    }
    if (!missing.empty()) GTEST_SKIP() << missing << " missing: their rows did not run";
}

TEST_F(ConfGuard, ForeignContentOfABlockDeviceIsOverwrittenOnlyWithForce) {
    std::string missing;
    for (const foreign& f : foreign_contents()) {
        SCOPED_TRACE(f.what);
        if (!make_foreign(f, dir / "card.img", missing)) continue;
        loop_device loop(dir / "card.img");
        if (loop.device().empty())
            GTEST_SKIP() << "no loop device here (needs root and loop support)";
        const std::string before = read_file(loop.device());
        run_result r = compile(loop.device());
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.out, "ERROR: " + loop.device() + " holds " + std::string(f.what) +
                             "; add --force to overwrite it\n");
        EXPECT_TRUE(read_file(loop.device()) == before);
        expect_nothing_to_update(loop.device(), loop.device());

        r = compile(loop.device(), {"--force"});
        EXPECT_EQ(r.status, 0) << r.out << r.err;
        EXPECT_TRUE(holds_new_partition(loop.device()));
        EXPECT_EQ(run_unconf({"--list", loop.device()}, dir.path()).status, 0);
        // Nothing of it is left for the next run to find.
        r = compile(loop.device());
        EXPECT_EQ(r.status, 0) << r.out << r.err;
        r = compile(loop.device(), {"--update"});
        EXPECT_EQ(r.status, 0) << r.out << r.err;
    }
    if (!missing.empty()) GTEST_SKIP() << missing << " missing: their rows did not run";
}

// A magic that another tool left where the new partition puts a payload is the payload's: the
// write zeros only what lies outside the partition's bytes. Here a kernel from 67584 to 167584
// covers the second header at 128 KiB, and an update --force finds the md superblock beside the
// partition and takes it away too.
TEST_F(ConfGuard, MagicInsideAPayloadStaysThePayloads) {
    std::string missing;
    write_file(dir / "card.img", std::string(card_size, '\x5a'));
    if (luks2(dir / "card.img") == 127) GTEST_SKIP() << "cryptsetup missing";
    write_file(conf / "k", pattern(100000, 6));
    ASSERT_EQ(run_conf({"conf", "ref.img"}, dir.path()).status, 0);
    new_partition = read_file(dir / "ref.img");
    loop_device loop(dir / "card.img");
    if (loop.device().empty()) GTEST_SKIP() << "no loop device here (needs root and loop support)";
    run_result r = compile(loop.device(), {"--force"});
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_TRUE(holds_new_partition(loop.device()));
    EXPECT_EQ(compile(loop.device()).status, 0);

    md_0_90(dir / "card.img");
    // Written into the file behind the device: while any other process holds the device open
    // (a run elsewhere that looks through every loop device), its cache keeps the bytes before.
    ASSERT_EQ(run_command({"blockdev", "--flushbufs", loop.device()}, dir.path()).status, 0);
    r = compile(loop.device(), {"--update"});
    EXPECT_EQ(r.out, "ERROR: " + loop.device() +
                         " holds a linux_raid_member signature; add --force to overwrite it\n");
    write_file(conf / "files/new", "a file the update adds");
    r = compile(loop.device(), {"--update", "--force"});
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_EQ(compile(loop.device(), {"--update"}).status, 0);
    EXPECT_EQ(run_unconf({"--list", loop.device()}, dir.path()).status, 0);
}

// The superblock of a forced write gets a barrier of its own before the zeros; where that flush
// fails, the superblock is taken back as the commit's would be, and the zeros never come.
TEST_F(ConfGuard, FailedFlushOfTheSuperblockBeforeTheZerosTakesItBack) {
    if (testing_arm64()) GTEST_SKIP() << "faults are injected into the host build only";
    write_file(dir / "card.img", std::string(card_size, '\x5a'));
    md_0_90(dir / "card.img");
    const std::string md = read_file(dir / "card.img", 0x1f0000, 12);
    loop_device loop(dir / "card.img");
    if (loop.device().empty()) GTEST_SKIP() << "no loop device here (needs root and loop support)";
    const std::string key = fs::path(loop.device()).filename().string();
    // The superblock's is the last flush of the steps; the commit's is an fsync.
    const std::string before = read_file(dir / "card.img");
    run_result traced_run = compile(loop.device(), {"--force"}, traced("1"));
    ASSERT_EQ(traced_run.status, 0) << traced_run.out;
    const auto calls = calls_to(traced_run.err, loop.device());
    const auto flushes = std::count_if(
        calls.begin(), calls.end(), [](const traced_call& c) { return c.function == "fdatasync"; });
    write_file(dir / "card.img", before);
    // Written into the file behind the device, which another run's look may hold open.
    ASSERT_EQ(run_command({"blockdev", "--flushbufs", loop.device()}, dir.path()).status, 0);
    run_result r =
        compile(loop.device(), {"--force"},
                with_faults("fdatasync@" + key + "#" + std::to_string(flushes) + ":EIO"));
    EXPECT_EQ(r.status, 1);
    EXPECT_TRUE(r.out.ends_with("ERROR: failed writing bootfs!!! " + error_text(EIO) + "\n"))
        << r.out;
    EXPECT_EQ(read_file(loop.device(), 0, 8), std::string(8, '\0'));
    EXPECT_EQ(read_file(dir / "card.img", 0x1f0000, 12), md);
}

// A boot partition written before is this tool's own, and an empty file holds nothing at all:
// neither needs --force.
TEST_F(ConfGuard, OwnPartitionOrNothingIsRewrittenWithoutForce) {
    write_file(dir / "out.img", old_partition);
    run_result r = compile("out.img");
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_TRUE(read_file(dir / "out.img") == new_partition);

    write_file(dir / "out.img", "");
    r = compile("out.img");
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_TRUE(read_file(dir / "out.img") == new_partition);

    write_file(dir / "card.img",
               old_partition + std::string(card_size - old_partition.size(), 'x'));
    loop_device loop(dir / "card.img");
    if (loop.device().empty()) GTEST_SKIP() << "no loop device here (needs root and loop support)";
    r = compile(loop.device());
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_TRUE(holds_new_partition(loop.device()));
}

// A partition table marks a whole disk: found beside the bootfs magic, it is still refused.
TEST_F(ConfGuard, PartitionTableOverABootPartitionIsRefused) {
    write_file(dir / "out.img", old_partition);
    put_dos_table(dir / "out.img", 1, 100);
    const std::string before = read_file(dir / "out.img");
    ASSERT_EQ(before.substr(0, 8), ":BOOTFS:");
    run_result r = compile("out.img");
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "ERROR: out.img holds a dos partition table; add --force to overwrite it\n");
    EXPECT_TRUE(read_file(dir / "out.img") == before);
}

// ---- locks and second names

struct lock_kind {
    const char* name;
    std::function<int(int)> take; // 0 once the lock is held
};

std::vector<lock_kind> lock_kinds() {
    auto record = [](int command) {
        return [command](int fd) {
            struct flock whole {};
            whole.l_type = F_WRLCK;
            whole.l_whence = SEEK_SET;
            return fcntl(fd, command, &whole);
        };
    };
    return {
        {"flock", [](int fd) { return flock(fd, LOCK_EX); }},
        {"fcntl F_SETLK", record(F_SETLK)},
        {"lockf", [](int fd) { return lockf(fd, F_LOCK, 0); }},
        {"fcntl F_OFD_SETLK", record(F_OFD_SETLK)},
    };
}

// Holds a lock of the file for one run. A record lock of this process goes with any descriptor
// of the file that it closes, so the file is not read while the lock is held.
run_result run_while_locked(const lock_kind& lock, const fs::path& file,
                            const std::function<run_result()>& run) {
    int holder = open(file.c_str(), O_RDWR | O_CLOEXEC);
    EXPECT_GE(holder, 0);
    EXPECT_EQ(lock.take(holder), 0) << lock.name;
    run_result r = run();
    close(holder);
    return r;
}

TEST_F(ConfGuard, LockedImageFileIsRefused) {
    for (const lock_kind& lock : lock_kinds()) {
        SCOPED_TRACE(lock.name);
        write_file(dir / "out.img", old_partition);
        run_result r = run_while_locked(lock, dir / "out.img", [&] { return compile("out.img"); });
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.out, "ERROR: target 'out.img' is in use by another process\n");
        EXPECT_TRUE(read_file(dir / "out.img") == old_partition);
        EXPECT_EQ(names_in(dir.path()), (std::set<std::string>{"conf", "old", "out.img"}));
    }
}

// An emulator locks the image file, not the loop device over it.
TEST_F(ConfGuard, LockedBackingFileRefusesItsLoopDevice) {
    write_file(dir / "card.img",
               old_partition + std::string(card_size - old_partition.size(), 'x'));
    loop_device loop(dir / "card.img");
    if (loop.device().empty()) GTEST_SKIP() << "no loop device here (needs root and loop support)";
    const std::string before = read_file(loop.device());
    for (const lock_kind& lock : lock_kinds()) {
        SCOPED_TRACE(lock.name);
        run_result r =
            run_while_locked(lock, dir / "card.img", [&] { return compile(loop.device()); });
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.out, "ERROR: target '" + loop.device() + "' is in use by another process\n");
        EXPECT_TRUE(read_file(loop.device()) == before);
    }
}

// One storage, one writer: the file behind a loop device is written through the device only,
// whatever name leads to the file.
TEST_F(ConfGuard, ImageFileOfAnAttachedLoopDeviceIsRefused) {
    write_file(dir / "card.img",
               old_partition + std::string(card_size - old_partition.size(), 'x'));
    fs::create_symlink("card.img", dir / "link.img");
    loop_device loop(dir / "card.img");
    if (loop.device().empty()) GTEST_SKIP() << "no loop device here (needs root and loop support)";
    const std::string before = read_file(dir / "card.img");
    for (const std::string& target :
         std::vector<std::string>{"card.img", "link.img", (dir / "card.img").string()}) {
        SCOPED_TRACE(target);
        run_result r = compile(target);
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.out, "ERROR: " + target + " is attached as " + loop.device() +
                             "; name that device, or detach it\n");
        EXPECT_TRUE(read_file(dir / "card.img") == before);
        EXPECT_EQ(names_in(dir.path()),
                  (std::set<std::string>{"card.img", "conf", "link.img", "old"}));
    }
    run_result r = compile(loop.device());
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_TRUE(holds_new_partition(loop.device()));
}

// A card image with a partition table whose first partition, 2 MiB from 1 MiB, holds the old
// boot partition; attached as a disk with that partition, and again as a second loop device
// over the partition's bytes alone.
class shared_card {
  public:
    static constexpr std::uint64_t start = 1 << 20, size = 2 << 20;
    shared_card(const fs::path& image, const std::string& old_partition)
        : image_(make(image, old_partition)), disk_(image, true), second_(image, start, size) {}
    // Empty where the machine offers no loop devices or reads no partition tables.
    std::string why_not() const {
        if (disk_.device().empty() || second_.device().empty())
            return "no loop device here (needs root and loop support)";
        if (!fs::exists(partition())) return "no partition device appeared";
        return "";
    }
    const fs::path& image() const { return image_; }
    const std::string& disk() const { return disk_.device(); }
    std::string partition() const { return disk_.device() + "p1"; }
    const std::string& second() const { return second_.device(); }

  private:
    static fs::path make(const fs::path& image, const std::string& old_partition) {
        write_file(image, std::string(4 << 20, '\0'));
        put_dos_table(image, start / 512, size / 512);
        std::string bytes = read_file(image);
        bytes.replace(start, old_partition.size(), old_partition);
        write_file(image, bytes);
        return image;
    }
    fs::path image_;
    loop_device disk_, second_;
};

// However the bytes are reached, a lock of the file behind them keeps every writer off.
TEST_F(ConfGuard, LockOfTheFileBehindAPartitionOrASecondLoopDeviceIsRespected) {
    shared_card card(dir / "card.img", old_partition);
    if (!card.why_not().empty()) GTEST_SKIP() << card.why_not();
    const std::string before = read_file(card.image());
    for (const std::string& target : {card.partition(), card.second()}) {
        for (const lock_kind& lock : lock_kinds()) {
            SCOPED_TRACE(target + ", " + lock.name);
            run_result r = run_while_locked(lock, card.image(), [&] { return compile(target); });
            EXPECT_EQ(r.status, 1);
            EXPECT_EQ(r.out, "ERROR: target '" + target + "' is in use by another process\n");
            EXPECT_TRUE(read_file(card.image()) == before);
        }
    }
}

// Two updates at once, through the partition and through the second loop device: the one that
// comes second is refused while the first writes, and the first completes alone.
TEST_F(ConfGuard, SecondWriterThroughAnotherNameIsRefused) {
    if (testing_arm64()) GTEST_SKIP() << "faults are injected into the host build only";
    shared_card card(dir / "card.img", old_partition);
    if (!card.why_not().empty()) GTEST_SKIP() << card.why_not();
    const std::string original = read_file(card.image());
    struct writers {
        std::string first, second;
    };
    for (const writers& w :
         {writers{card.partition(), card.second()}, writers{card.second(), card.partition()}}) {
        SCOPED_TRACE(w.first + " then " + w.second);
        write_file(card.image(), original);
        // The devices' caches still hold what the last round wrote through them: without the
        // drop, the first run finds its card up to date, writes nothing and starts no second.
        for (const std::string& device : {card.partition(), card.second(), card.disk()})
            ASSERT_EQ(run_command({"blockdev", "--flushbufs", device}, dir.path()).status, 0);
        fs::remove(dir / "second.out");
        fs::remove(dir / "second.status");
        // The second run starts as the first writes its first payload.
        env_list env = with_faults("pwrite|copy_file_range@" +
                                   fs::path(w.first).filename().string() + "#1:run");
        env.push_back("KELVO_FAULT_RUN=env -u LD_PRELOAD -u KELVO_FAULT \"" +
                      std::string(KELVO_DEFAULT_CONF) + "\" --update conf " + w.second +
                      " >second.out 2>&1; echo $? >second.status");
        run_result first = compile(w.first, {"--update"}, env);
        EXPECT_EQ(first.status, 0) << first.out << first.err;
        EXPECT_EQ(read_file(dir / "second.status"), "1\n");
        EXPECT_EQ(read_file(dir / "second.out"),
                  "ERROR: target '" + w.second + "' is in use by another process\n");
        run_result listed = run_unconf({"--list", card.partition()}, dir.path());
        EXPECT_EQ(listed.status, 0) << listed.out;
        EXPECT_EQ(run_conf({"--check", "conf", card.second()}, dir.path()).status, 0);
    }
}

// A loop device over an input, or over a file whose partition is the target, is that input.
TEST_F(ConfGuard, LoopDeviceOverAnInputIsRefused) {
    std::string padded = read_file(conf / "boot.conf");
    while (padded.size() < 8192)
        padded += "# a comment line that makes the file long enough for a loop device\n";
    write_file(conf / "boot.conf", padded);
    write_file(conf / "k", pattern(16384, 4));
    write_file(conf / "files/disk.img", std::string(4 << 20, '\0'));
    put_dos_table(conf / "files/disk.img", 2048, 4096);
    loop_device over_boot_conf(conf / "boot.conf");
    loop_device into_kernel(conf / "k", 512, 8192);
    loop_device disk(conf / "files/disk.img", true);
    if (over_boot_conf.device().empty() || into_kernel.device().empty() || disk.device().empty())
        GTEST_SKIP() << "no loop device here (needs root and loop support)";
    struct input_case {
        std::string target;
        fs::path input;
    };
    std::vector<input_case> cases = {{over_boot_conf.device(), conf / "boot.conf"},
                                     {into_kernel.device(), conf / "k"}};
    if (fs::exists(disk.device() + "p1"))
        cases.push_back({disk.device() + "p1", conf / "files/disk.img"});
    for (const input_case& c : cases) {
        SCOPED_TRACE(c.target);
        const std::string before = read_file(c.input);
        for (const std::vector<std::string>& options :
             {std::vector<std::string>{}, {"--force"}, {"--update"}}) {
            run_result r = compile(c.target, options);
            EXPECT_EQ(r.status, 1);
            EXPECT_EQ(r.out, "ERROR: target '" + c.target + "' is also an input file\n");
            EXPECT_TRUE(read_file(c.input) == before);
        }
    }
    if (cases.size() < 3) GTEST_SKIP() << "no partition device appeared: its row did not run";
}

// Standard output or error that reaches the target's bytes by any name is refused by every mode,
// the read-only ones too, and the message goes to the other stream.
TEST_F(ConfGuard, StandardStreamIntoTheTargetsStorageIsRefused) {
    if (testing_arm64()) GTEST_SKIP() << "the shell starts the host build";
    shared_card card(dir / "card.img", old_partition);
    if (!card.why_not().empty()) GTEST_SKIP() << card.why_not();
    struct route {
        std::string target, redirect;
    };
    const route routes[] = {
        {card.partition(), "1<>card.img"},          // the file behind its disk
        {card.partition(), ">" + card.disk()},      // the whole disk that holds it
        {card.partition(), "2>" + card.second()},   // a second loop device over its bytes
        {card.partition(), ">" + card.partition()}, // itself
        {card.second(), "2<>card.img"},             // the file behind it
        {card.second(), ">" + card.partition()},    // a partition over the same bytes
    };
    struct mode {
        const char* program;
        const char* args; // before the target
        int status;
    };
    const mode modes[] = {
        {KELVO_DEFAULT_CONF, "conf", 1},          {KELVO_DEFAULT_CONF, "--force conf", 1},
        {KELVO_DEFAULT_CONF, "--update conf", 1}, {KELVO_DEFAULT_CONF, "--check conf", 2},
        {KELVO_DEFAULT_UNCONF, "--list", 1},      {KELVO_DEFAULT_UNCONF, "out", 1},
    };
    const std::string before = read_file(card.image());
    for (const route& to : routes) {
        for (const mode& m : modes) {
            SCOPED_TRACE(std::string(m.args) + " " + to.target + " " + to.redirect);
            run_result r = run_command(
                {"sh", "-c",
                 "exec \"$0\" " + std::string(m.args) + " " + to.target + " " + to.redirect,
                 m.program},
                dir.path());
            const std::string message =
                "ERROR: target '" + to.target + "' is also the standard output or error\n";
            EXPECT_EQ(r.status, m.status);
            EXPECT_EQ(to.redirect.starts_with("2") ? r.out : r.err, message);
            EXPECT_TRUE(read_file(card.image()) == before);
            EXPECT_FALSE(fs::exists(dir / "out"));
        }
    }
}

// A run that writes its messages into a file it reads would read them back as its input.
TEST_F(ConfGuard, StandardStreamIntoAnInputIsRefused) {
    if (testing_arm64()) GTEST_SKIP() << "the shell starts the host build";
    write_file(conf / "files/f", pattern(300, 7));
    struct redirect_case {
        const char* redirect;
        fs::path input;
        std::string out, err; // what the other stream shows
    };
    const redirect_case cases[] = {
        {">>conf/boot.conf", conf / "boot.conf", "",
         "ERROR: standard output is also the input file 'conf/boot.conf'\n"},
        {">>conf/k", conf / "k", "", "ERROR: standard output is also the input file 'conf/k'\n"},
        {"2>>conf/files/f", conf / "files/f",
         "ERROR: standard error is also the input file 'conf/files/f'\n", ""},
    };
    for (const redirect_case& c : cases) {
        SCOPED_TRACE(c.redirect);
        const std::string before = read_file(c.input);
        run_result r = run_command(
            {"sh", "-c", "exec \"$0\" conf out.img " + std::string(c.redirect), KELVO_DEFAULT_CONF},
            dir.path());
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.out, c.out);
        EXPECT_EQ(r.err, c.err);
        EXPECT_TRUE(read_file(c.input) == before);
        EXPECT_FALSE(fs::exists(dir / "out.img"));
    }
}

// ---- overlays

// An overlay below the scratch directory, as "ov/merged", with the old partition in an upper
// file, c.img, and in a lower one, l.img, that no upper file covers.
class ConfOverlay : public ConfGuard {
  protected:
    void SetUp() override {
        ConfGuard::SetUp();
        card = old_partition + std::string(card_size - old_partition.size(), 'x');
        write_file(ov.upper() / "c.img", card);
        write_file(ov.lower() / "l.img", card);
    }
    overlay_mount ov{dir / "ov"};
    std::string card;
};

// The merged path shows the bytes of the layer file: a loop device over that file is the
// target's, and a write through the merged path, which would replace the bytes under the
// device, is refused. The file of a lower layer is not even copied up.
TEST_F(ConfOverlay, MergedPathOfALoopDevicesFileIsRefused) {
    if (!ov.why_not().empty()) GTEST_SKIP() << ov.why_not();
    loop_device over_upper(ov.upper() / "c.img"), over_lower(ov.lower() / "l.img");
    if (over_upper.device().empty() || over_lower.device().empty())
        GTEST_SKIP() << "no loop device here (needs root and loop support)";
    struct merged_case {
        std::string target, device;
        fs::path file;
    };
    const merged_case cases[] = {
        {"ov/merged/c.img", over_upper.device(), ov.upper() / "c.img"},
        {"ov/merged/l.img", over_lower.device(), ov.lower() / "l.img"},
    };
    for (const merged_case& c : cases) {
        for (const std::vector<std::string>& options :
             {std::vector<std::string>{}, {"--force"}, {"--update"}}) {
            SCOPED_TRACE(c.target + " " + testing::PrintToString(options));
            run_result r = compile(c.target, options);
            EXPECT_EQ(r.status, 1);
            EXPECT_EQ(r.out, "ERROR: " + c.target + " is attached as " + c.device +
                                 "; name that device, or detach it\n");
            EXPECT_TRUE(read_file(c.file) == card);
            EXPECT_EQ(names_in(ov.upper()), std::set<std::string>{"c.img"});
        }
    }
    // Through the device it is written, and the merged path shows that.
    run_result r = compile(over_upper.device());
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_TRUE(holds_new_partition((dir / "ov/merged/c.img").string()));
}

// An input, the standard output and the layer file are one storage by any of their names.
TEST_F(ConfOverlay, MergedPathOfAnInputOrOfTheTargetIsRefused) {
    if (!ov.why_not().empty()) GTEST_SKIP() << ov.why_not();
    make_minimal_conf(ov.lower() / "conf");
    run_result r = run_conf({"ov/merged/conf", "ov/lower/conf/k"}, dir.path());
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "ERROR: target 'ov/lower/conf/k' is also an input file\n");
    r = run_conf({"ov/lower/conf", "ov/merged/conf/d"}, dir.path());
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "ERROR: target 'ov/merged/conf/d' is also an input file\n");
    EXPECT_EQ(names_in(ov.upper()), std::set<std::string>{"c.img"});

    if (testing_arm64()) return; // the shell starts the host build
    loop_device loop(ov.upper() / "c.img");
    if (loop.device().empty()) GTEST_SKIP() << "no loop device here (needs root and loop support)";
    r = run_command({"sh", "-c", "exec \"$0\" conf " + loop.device() + " >>ov/merged/c.img",
                     KELVO_DEFAULT_CONF},
                    dir.path());
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err,
              "ERROR: target '" + loop.device() + "' is also the standard output or error\n");
    EXPECT_TRUE(read_file(ov.upper() / "c.img") == card);
}

// A lock of the layer file, whoever holds it, keeps a writer of the merged path off: that
// writer takes the layer file's lock too. A lower layer's file is locked before the merged path
// is opened for writing, which would copy its bytes up as the lock's holder writes them.
TEST_F(ConfOverlay, LockOfTheLayerFileRefusesTheMergedPath) {
    if (!ov.why_not().empty()) GTEST_SKIP() << ov.why_not();
    for (const fs::path& layer_file : {ov.upper() / "c.img", ov.lower() / "l.img"}) {
        const std::string target = "ov/merged/" + layer_file.filename().string();
        for (const lock_kind& lock : lock_kinds()) {
            for (const std::vector<std::string>& options :
                 {std::vector<std::string>{}, {"--update"}}) {
                SCOPED_TRACE(target + " " + lock.name + " " + testing::PrintToString(options));
                run_result r =
                    run_while_locked(lock, layer_file, [&] { return compile(target, options); });
                EXPECT_EQ(r.status, 1);
                EXPECT_EQ(r.out, "ERROR: target '" + target + "' is in use by another process\n");
                EXPECT_TRUE(read_file(layer_file) == card);
                EXPECT_EQ(names_in(ov.upper()), std::set<std::string>{"c.img"});
            }
        }
    }
}

// With metacopy, a change of a lower file's mode makes an upper file of its metadata alone: the
// bytes the merged path shows are still the lower file's, which a loop device over it serves
// and a writer of it locks.
TEST(ConfOverlayMetacopy, UpperFileOfMetadataAloneIsItsLowerFile) {
    scratch_dir dir;
    overlay_mount ov(dir / "ov", ",metacopy=on,redirect_dir=on");
    if (!ov.why_not().empty()) GTEST_SKIP() << ov.why_not();
    make_minimal_conf(dir / "conf");
    ASSERT_EQ(run_conf({"conf", "card.img"}, dir.path()).status, 0);
    const std::string card = read_file(dir / "card.img");
    make_minimal_conf(dir / "conf", {.kernel = 9000});
    // Each case its own lower file, new to the overlay, whose mode is changed through the
    // merged path; a write copies its bytes up.
    int files = 0;
    auto metadata_alone = [&] {
        const std::string name = "m" + std::to_string(++files) + ".img";
        write_file(ov.lower() / name, card);
        fs::permissions(ov.merged() / name, fs::perms::owner_read | fs::perms::owner_write);
        return name;
    };
    const std::string probe = metadata_alone();
    if (!fs::exists(ov.upper() / probe) || fs::file_size(ov.upper() / probe) != card.size())
        GTEST_SKIP() << "this overlay made no upper file of metadata alone";
    for (const lock_kind& lock : lock_kinds()) {
        SCOPED_TRACE(lock.name);
        const std::string name = metadata_alone();
        run_result r = run_while_locked(lock, ov.lower() / name, [&] {
            return run_conf({"--update", "conf", "ov/merged/" + name}, dir.path());
        });
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.out, "ERROR: target 'ov/merged/" + name + "' is in use by another process\n");
        EXPECT_TRUE(read_file(ov.merged() / name) == card);
    }
    for (const std::vector<std::string>& options : {std::vector<std::string>{}, {"--update"}}) {
        SCOPED_TRACE(testing::PrintToString(options));
        const std::string name = metadata_alone();
        loop_device loop(ov.lower() / name);
        if (loop.device().empty())
            GTEST_SKIP() << "no loop device here (needs root and loop support)";
        std::vector<std::string> args = options;
        args.insert(args.end(), {"conf", "ov/merged/" + name});
        run_result r = run_conf(args, dir.path());
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.out, "ERROR: ov/merged/" + name + " is attached as " + loop.device() +
                             "; name that device, or detach it\n");
        EXPECT_TRUE(read_file(ov.merged() / name) == card);
    }
}

// An overlay mounted with its layers named by relative paths: the mount table gives them as
// they were given, and no path from here leads to the layer file. The guard then sees the
// merged file alone, and says so rather than call the target unshared.
TEST(ConfOverlayRelative, LayersThatCannotBeFoundAreSaid) {
    scratch_dir dir;
    if (geteuid() != 0) GTEST_SKIP() << "mounting an overlay needs root";
    for (const char* d : {"ov/lower", "ov/upper", "ov/work", "ov/merged"})
        fs::create_directories(dir / d);
    make_minimal_conf(dir / "conf");
    ASSERT_EQ(run_conf({"conf", "ov/lower/c.img"}, dir.path()).status, 0);
    const std::string mount = "cd '" + (dir / "ov").string() +
                              "' && mount -t overlay overlay -o "
                              "lowerdir=lower,upperdir=upper,workdir=work merged 2>/dev/null";
    if (std::system(mount.c_str()) != 0)
        GTEST_SKIP() << "overlayfs cannot be mounted here with relative layer paths";
    struct unmount {
        fs::path merged;
        ~unmount() { umount2(merged.c_str(), MNT_DETACH); }
    } unmounted{dir / "ov/merged"};
    const std::string warning =
        "WARNING: ov/merged/c.img is on an overlay whose layer files cannot be found (layers "
        "named by relative paths, a renamed directory or another mount namespace); a loop device "
        "or a writer of its layer file would go unseen\n";
    for (const std::vector<std::string>& options :
         {std::vector<std::string>{"--check"}, {"--update"}, {}}) {
        SCOPED_TRACE(testing::PrintToString(options));
        std::vector<std::string> args = options;
        args.insert(args.end(), {"conf", "ov/merged/c.img"});
        run_result r = run_conf(args, dir.path());
        const bool writes = options.empty() || options[0] != "--check";
        EXPECT_EQ(r.status, 0) << r.out << r.err;
        EXPECT_EQ(r.out.find(warning) != std::string::npos, writes) << r.out;
    }
}

// Two updates at once, one through the merged path and one through the layer's: the second is
// refused while the first writes, whichever comes first, and so is one through the merged path
// while a loop device over the layer file writes.
TEST_F(ConfOverlay, WritersOfTheMergedAndTheLayerPathTakeTurns) {
    if (testing_arm64()) GTEST_SKIP() << "faults are injected into the host build only";
    if (!ov.why_not().empty()) GTEST_SKIP() << ov.why_not();
    // The second run starts as the first writes its first payload.
    auto take_turns = [&](const std::string& first, const std::string& second,
                          const std::string& refusal) {
        SCOPED_TRACE(first + " then " + second);
        write_file(ov.upper() / "c.img", card);
        fs::remove(dir / "second.out");
        fs::remove(dir / "second.status");
        env_list env =
            with_faults("pwrite|copy_file_range@" + fs::path(first).filename().string() + "#1:run");
        env.push_back("KELVO_FAULT_RUN=env -u LD_PRELOAD -u KELVO_FAULT \"" +
                      std::string(KELVO_DEFAULT_CONF) + "\" --update conf " + second +
                      " >second.out 2>&1; echo $? >second.status");
        run_result r = compile(first, {"--update"}, env);
        EXPECT_EQ(r.status, 0) << r.out << r.err;
        EXPECT_EQ(read_file(dir / "second.status"), "1\n");
        EXPECT_EQ(read_file(dir / "second.out"), refusal);
        EXPECT_EQ(run_conf({"--check", "conf", "ov/merged/c.img"}, dir.path()).status, 0);
    };
    const std::string in_use = "' is in use by another process\n";
    take_turns("ov/merged/c.img", "ov/upper/c.img", "ERROR: target 'ov/upper/c.img" + in_use);
    take_turns("ov/upper/c.img", "ov/merged/c.img", "ERROR: target 'ov/merged/c.img" + in_use);
    loop_device loop(ov.upper() / "c.img");
    if (loop.device().empty()) GTEST_SKIP() << "no loop device here (needs root and loop support)";
    take_turns(loop.device(), "ov/merged/c.img",
               "ERROR: ov/merged/c.img is attached as " + loop.device() +
                   "; name that device, or detach it\n");
}

// ---- loop devices that the guard asks

// A loop device attached in a mount namespace of its own, through a bind mount that only that
// namespace has: sysfs names its file by a path that leads nowhere here. Detached at the end.
class loop_device_elsewhere {
  public:
    loop_device_elsewhere(const fs::path& file, const fs::path& bound) {
        fs::create_directories(bound);
        if (geteuid() != 0 || !installed("unshare")) return;
        run_result r =
            run_command({"unshare", "-m", "sh", "-c",
                         "mount --bind \"$0\" \"$1\" && losetup -f --show \"$1/$2\"",
                         file.parent_path().string(), bound.string(), file.filename().string()});
        if (r.status == 0) device_ = r.out.substr(0, r.out.find('\n'));
    }
    ~loop_device_elsewhere() {
        if (!device_.empty()) run_command({"losetup", "-d", device_});
    }
    loop_device_elsewhere(const loop_device_elsewhere&) = delete;
    loop_device_elsewhere& operator=(const loop_device_elsewhere&) = delete;
    const std::string& device() const { return device_; }

  private:
    std::string device_;
};

// sysfs cannot rule a loop device out, so each device it does not confirm is asked; and a name
// that only a deleted file had is not the file that has it now.
TEST_F(ConfGuard, LoopDeviceIsAskedWhereSysfsCannotTell) {
    fs::create_directories(dir / "cards");
    write_file(dir / "cards/card.img", old_partition);
    loop_device_elsewhere elsewhere(dir / "cards/card.img", dir / "elsewhere");
    if (elsewhere.device().empty())
        GTEST_SKIP() << "no loop device in a mount namespace of its own (needs root, loop "
                        "support and unshare)";
    const std::string backing = read_file(
        "/sys/block/" + fs::path(elsewhere.device()).filename().string() + "/loop/backing_file");
    EXPECT_FALSE(backing.starts_with((dir / "cards").string())) << backing;
    run_result r = compile("cards/card.img");
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "ERROR: cards/card.img is attached as " + elsewhere.device() +
                         "; name that device, or detach it\n");
    EXPECT_TRUE(read_file(dir / "cards/card.img") == old_partition);

    write_file(dir / "gone.img", old_partition);
    loop_device over_gone(dir / "gone.img");
    if (over_gone.device().empty()) GTEST_SKIP() << "no loop device here";
    fs::remove(dir / "gone.img");
    write_file(dir / "gone.img", old_partition);
    r = compile("gone.img");
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_TRUE(read_file(dir / "gone.img") == new_partition);
}

// An open of a busy loop device sleeps until the device is idle: the run waits a few seconds for
// it, then ends, naming the device, and leaves no process that holds its output open. A device
// whose sysfs path names the target is known without the open.
TEST_F(ConfGuard, LoopDeviceThatDoesNotAnswerEndsTheRun) {
    if (testing_arm64()) GTEST_SKIP() << "faults are injected into the host build only";
    write_file(dir / "other.img", old_partition);
    write_file(dir / "out.img", old_partition);
    loop_device other(dir / "other.img");
    if (other.device().empty()) GTEST_SKIP() << "no loop device here (needs root and loop support)";
    env_list env = with_faults("open@" + fs::path(other.device()).filename().string() + ":run");
    env.push_back("KELVO_FAULT_RUN=sleep 30");
    const auto start = std::chrono::steady_clock::now();
    run_result r = compile("out.img", {}, env);
    const auto waited = std::chrono::steady_clock::now() - start;
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "ERROR: " + other.device() +
                         " did not answer within 5 seconds: can't tell whether out.img is "
                         "attached to it; try again once it is idle\n");
    EXPECT_GE(waited, std::chrono::seconds(5));
    EXPECT_LT(waited, std::chrono::seconds(20));
    EXPECT_TRUE(read_file(dir / "out.img") == old_partition);

    const auto again = std::chrono::steady_clock::now();
    r = compile("other.img", {}, env);
    EXPECT_EQ(r.out, "ERROR: other.img is attached as " + other.device() +
                         "; name that device, or detach it\n");
    EXPECT_LT(std::chrono::steady_clock::now() - again, std::chrono::seconds(5));
}

// ---- contents that cannot boot

// The 64-byte header of an arm64 kernel Image, then some code.
std::string arm64_image() {
    std::string header(64, '\0');
    header.replace(56, 4, "ARMd");
    return header + pattern(500, 11);
}

// A legacy U-Boot header before the stored bytes.
std::string uimage(const std::string& stored) {
    return std::string("\x27\x05\x19\x56", 4) + std::string(60, '\0') + stored;
}

std::string bmp() {
    return "BM" + pattern(100, 12);
}

struct content_case {
    const char* what;
    std::string boot_conf;
    std::map<std::string, std::string> files; // beside the minimal k, a and d
    std::string warnings;
    std::string findings; // of --list, each "  kind: what\n"
};

TEST_F(ConfGuard, ContentsThatCannotBootAreWarnedOfAndFound) {
    const std::string dt = device_tree(100, 5);
    const content_case cases[] = {
        {"an empty kernel and device tree",
         minimal_slot,
         {{"k", ""}, {"d", ""}},
         "WARNING: no=0: linux 'conf/k' is empty\nWARNING: no=0: dtb 'conf/d' is empty\n",
         "  empty-image: no=0 image 1 (linux) is empty\n"
         "  empty-image: no=0 image 3 (dtb) is empty\n"},
        {"swapped images",
         "no = 0\nname = a\nlinux = board.dtb\natf = Image\ndtb = bl31.bin\n",
         {{"board.dtb", dt}, {"Image", arm64_image()}, {"bl31.bin", pattern(200, 13)}},
         "WARNING: no=0: linux 'conf/board.dtb' is a flattened device tree\n"
         "WARNING: no=0: atf 'conf/Image' is an arm64 kernel Image\n"
         "WARNING: no=0: dtb 'conf/bl31.bin' is not a flattened device tree\n",
         "  wrong-kind: no=0 image 1 (linux) is a flattened device tree\n"
         "  wrong-kind: no=0 image 2 (atf) is an arm64 kernel Image\n"
         "  wrong-kind: no=0 image 3 (dtb) is not a flattened device tree\n"},
        {"a splash that is a device tree",
         minimal_slot + "splash = d\n",
         {},
         "WARNING: no=0: splash 'conf/d' is a flattened device tree\n",
         "  wrong-kind: no=0 image 4 (splash) is a flattened device tree\n"},
        {"slot order, then the order of a slot's lines",
         "no = 3\nname = b\ndtb = a\nlinux = d\natf = k\n"
         "no = 1\nname = a\nlinux = pic.bmp\natf = a\ndtb = d\ndtb2 = k\n",
         {{"pic.bmp", bmp()}},
         "WARNING: no=1: linux 'conf/pic.bmp' is a BMP picture\n"
         "WARNING: no=1: dtb2 'conf/k' is not a flattened device tree\n"
         "WARNING: no=3: dtb 'conf/a' is not a flattened device tree\n"
         "WARNING: no=3: linux 'conf/d' is a flattened device tree\n",
         "  wrong-kind: no=1 image 1 (linux) is a BMP picture\n"
         "  wrong-kind: no=1 image 4 (dtb2) is not a flattened device tree\n"
         "  wrong-kind: no=3 image 1 (dtb) is not a flattened device tree\n"
         "  wrong-kind: no=3 image 2 (linux) is a flattened device tree\n"},
        {"an empty boot.conf",
         "",
         {},
         "WARNING: conf/boot.conf defines no configuration\n",
         "  no-configuration: the partition holds no configuration\n"},
        {"a uImage whose stored bytes are a device tree, as the kernel",
         "no = 0\nname = a\nlinux = u\natf = a\ndtb = d\n",
         {{"u", uimage(dt)}},
         "WARNING: no=0: linux 'conf/u' is a flattened device tree\n",
         "  wrong-kind: no=0 image 1 (linux) is a flattened device tree\n"},
        {"a uImage of a kernel, a gzip initramfs, a BMP splash and an empty dtb2 boot",
         "no = 0\nname = a\nlinux = u\natf = a\ndtb = d\ninitramfs = z\nsplash = pic.bmp\n"
         "dtb2 = e\n",
         {{"u", uimage(arm64_image())},
          {"z", std::string("\x1f\x8b\x08", 3) + pattern(50)},
          {"pic.bmp", bmp()},
          {"e", ""}},
         "",
         ""},
    };
    for (const content_case& c : cases) {
        SCOPED_TRACE(c.what);
        fs::remove_all(conf);
        make_minimal_conf(conf);
        write_file(conf / "boot.conf", c.boot_conf);
        for (const auto& [name, bytes] : c.files)
            write_file(conf / name, bytes);
        run_result r = compile("out.img");
        EXPECT_EQ(r.status, 0) << r.out;
        EXPECT_TRUE(r.out.starts_with(c.warnings + "Data space:\n")) << r.out;

        r = run_unconf({"--list", "out.img"}, dir.path());
        const auto n = std::count(c.findings.begin(), c.findings.end(), '\n');
        EXPECT_EQ(r.status, n == 0 ? 0 : 1);
        EXPECT_TRUE(r.out.ends_with(
            n == 0 ? "\nfindings: none\n" : "\nfindings: " + std::to_string(n) + "\n" + c.findings))
            << r.out;
    }
}

// A warning names the image as boot.conf does, after the configuration directory as given.
TEST_F(ConfGuard, WarningsNameTheImageAsGiven) {
    write_file(conf / "k", "");
    write_file(conf / "boot.conf", minimal_slot + "splash = " + (conf / "d").string() + "\n");
    for (const std::string& conf_dir :
         std::vector<std::string>{"conf", "./conf", "conf/", conf.string()}) {
        SCOPED_TRACE(conf_dir);
        run_result r = run_conf({conf_dir, "/dev/null"}, dir.path());
        EXPECT_EQ(r.status, 0);
        EXPECT_TRUE(r.out.starts_with(
            "WARNING: no=0: linux '" + conf_dir + "/k' is empty\nWARNING: no=0: splash '" +
            (conf / "d").string() + "' is a flattened device tree\nData space:\n"))
            << r.out;
    }
}

// ---- --strict

// 31 configurations leave one block position for 51 of 61 extra files.
void fill_slots_and_files(const fs::path& conf) {
    std::string slots;
    for (int i = 0; i < 31; ++i)
        slots += "no = " + std::to_string(i) + "\nname = s\nlinux = k\natf = a\ndtb = d\n";
    write_file(conf / "boot.conf", slots);
    for (int i = 0; i < 61; ++i)
        write_file(conf / "files" / ("f" + std::to_string(100 + i)), pattern(10, i));
}

// The count, then each file that found no position: the last ten in byte order of their names.
const std::string unlisted = [] {
    std::string text =
        "WARNING: 10 of 61 extra files are stored but not listed: no block position is free\n";
    for (int i = 151; i < 161; ++i)
        text += "WARNING: files/f" + std::to_string(i) + " is stored but not listed\n";
    return text;
}();

TEST_F(ConfGuard, StrictFailsOnAnyWarningBeforeTheTargetIsOpened) {
    struct strict_case {
        const char* what;
        std::function<void()> setup;
        std::string out; // empty: the run succeeds as it would without --strict
    };
    const std::string unknown_key = "WARNING: conf/boot.conf[6]: Unknown key 'intramfs' ignored\n";
    const std::string empty_kernel = "WARNING: no=0: linux 'conf/k' is empty\n";
    const strict_case cases[] = {
        {"an unknown key", [&] { write_file(conf / "boot.conf", minimal_slot + "intramfs = a\n"); },
         unknown_key + "ERROR: 1 warning, and --strict is given; nothing written\n"},
        {"an empty kernel", [&] { write_file(conf / "k", ""); },
         empty_kernel + "ERROR: 1 warning, and --strict is given; nothing written\n"},
        {"both",
         [&] {
             write_file(conf / "boot.conf", minimal_slot + "intramfs = a\n");
             write_file(conf / "k", "");
         },
         unknown_key + empty_kernel +
             "ERROR: 2 warnings, and --strict is given; nothing written\n"},
        {"extra files that find no block position", [&] { fill_slots_and_files(conf); },
         unlisted + "ERROR: 11 warnings, and --strict is given; nothing written\n"},
        {"a uImage, whose header notice is no warning",
         [&] { write_file(conf / "k", uimage(pattern(4000))); }, ""},
        {"nothing to warn of", [] {}, ""},
    };
    for (const strict_case& c : cases) {
        SCOPED_TRACE(c.what);
        fs::remove_all(conf);
        make_minimal_conf(conf);
        c.setup();
        fs::remove(dir / "new.img");
        write_file(dir / "out.img", old_partition);
        run_result r = compile("new.img", {"--strict"});
        run_result over_old = compile("out.img", {"--strict"});
        if (!c.out.empty()) {
            EXPECT_EQ(r.status, 1);
            EXPECT_EQ(r.out, c.out);
            EXPECT_FALSE(fs::exists(dir / "new.img"));
            EXPECT_EQ(over_old.status, 1);
            EXPECT_EQ(over_old.out, c.out);
            EXPECT_TRUE(read_file(dir / "out.img") == old_partition);
            continue;
        }
        run_result plain = compile("plain.img");
        ASSERT_EQ(plain.status, 0) << plain.out;
        EXPECT_EQ(r.status, 0) << r.out;
        EXPECT_EQ(r.out, plain.out);
        EXPECT_TRUE(read_file(dir / "new.img") == read_file(dir / "plain.img"));
        EXPECT_EQ(over_old.status, 0) << over_old.out;
        EXPECT_TRUE(read_file(dir / "out.img") == read_file(dir / "plain.img"));
    }
}

// Without --strict the files that were not listed are told with the report, after the block
// positions.
TEST_F(ConfGuard, UnlistedFilesAreToldAfterTheBlockPositions) {
    fill_slots_and_files(conf);
    run_result r = compile("out.img");
    EXPECT_EQ(r.status, 0);
    const std::size_t last_list = r.out.find("file list block 31\n");
    const std::size_t warning = r.out.find(unlisted);
    ASSERT_NE(last_list, std::string::npos) << r.out;
    ASSERT_NE(warning, std::string::npos) << r.out;
    EXPECT_LT(last_list, warning);
    EXPECT_EQ(r.out.substr(warning), unlisted + "Total filesystem size 102 KiB\n\n");
}

// ---- an image file replaced whole or not at all

TEST_F(ConfGuard, FullFilesystemLeavesTheOldImageFile) {
    small_tmpfs small(dir / "small", "1M");
    if (!small.mounted()) GTEST_SKIP() << "mounting a tmpfs is not permitted here";
    write_file(old_conf / "k", pattern(400000, 1));
    ASSERT_EQ(run_conf({"old", "small/out.img"}, dir.path()).status, 0);
    const std::string before = read_file(dir / "small/out.img");
    write_file(conf / "k", pattern(700000, 2)); // fits alone, not beside the old file
    run_result r = compile("small/out.img");
    EXPECT_EQ(r.status, 1);
    EXPECT_TRUE(r.out.ends_with("ERROR: failed writing bootfs!!! " + error_text(ENOSPC) + "\n"))
        << r.out;
    EXPECT_TRUE(read_file(dir / "small/out.img") == before);
    EXPECT_EQ(names_in(dir / "small"), std::set<std::string>{"out.img"});
}

struct signal_case {
    const char* name;
    int number;
};
const signal_case interruptions[] = {{"INT", SIGINT}, {"TERM", SIGTERM}, {"HUP", SIGHUP}};

// The signal comes as the first payload's copy starts; the run stops at the next chunk.
env_list signal_at(const std::string& rule, const signal_case& s) {
    env_list env = with_faults(rule);
    env.push_back("KELVO_FAULT_RUN=kill -" + std::string(s.name) + " $PPID");
    return env;
}

TEST_F(ConfGuard, InterruptedRunLeavesTheImageFileUnchanged) {
    if (testing_arm64()) GTEST_SKIP() << "faults are injected into the host build only";
    for (const signal_case& s : interruptions) {
        SCOPED_TRACE(s.name);
        write_file(dir / "out.img", old_partition);
        run_result r =
            compile("out.img", {}, signal_at("pwrite|copy_file_range@out.img+67584#1:run", s));
        EXPECT_EQ(r.status, 128 + s.number);
        EXPECT_EQ(r.err, "kelvo-conf: interrupted; out.img is unchanged\n");
        EXPECT_TRUE(read_file(dir / "out.img") == old_partition);
        EXPECT_EQ(names_in(dir.path()), (std::set<std::string>{"conf", "old", "out.img"}));
    }
}

// A device cannot be replaced whole: once its old mark is gone, the message says so.
TEST_F(ConfGuard, InterruptedRunSaysWhatTheDeviceHolds) {
    if (testing_arm64()) GTEST_SKIP() << "faults are injected into the host build only";
    write_file(dir / "card.img",
               old_partition + std::string(card_size - old_partition.size(), 'x'));
    loop_device loop(dir / "card.img");
    if (loop.device().empty()) GTEST_SKIP() << "no loop device here (needs root and loop support)";
    const std::string key = fs::path(loop.device()).filename().string();
    const std::string before = read_file(loop.device());

    // The device's first ioctl, of its loop status, is one of the checks before any write.
    run_result r =
        compile(loop.device(), {}, signal_at("ioctl@" + key + "#1:run", interruptions[0]));
    EXPECT_EQ(r.status, 130);
    EXPECT_EQ(r.err, "kelvo-conf: interrupted; " + loop.device() + " is unchanged\n");
    EXPECT_TRUE(read_file(loop.device()) == before);

    r = compile(loop.device(), {},
                signal_at("pwrite|copy_file_range@" + key + "+67584#1:run", interruptions[1]));
    EXPECT_EQ(r.status, 143);
    EXPECT_EQ(r.err, "kelvo-conf: interrupted; " + loop.device() +
                         " now holds no boot partition; write it again\n");
    // The superblock and block positions went first, as zeros.
    EXPECT_EQ(read_file(loop.device(), 0, 67584), std::string(67584, '\0'));
}

TEST_F(ConfGuard, NewImageFileKeepsTheOldMode) {
    for (mode_t mode : {0640, 0604, 0755}) {
        write_file(dir / "out.img", old_partition);
        ASSERT_EQ(chmod((dir / "out.img").c_str(), mode), 0);
        const std::string expected = mode_of(dir / "out.img");
        SCOPED_TRACE(expected);
        run_result r = compile("out.img");
        EXPECT_EQ(r.status, 0) << r.out;
        EXPECT_TRUE(read_file(dir / "out.img") == new_partition);
        EXPECT_EQ(mode_of(dir / "out.img"), expected);
    }
}

TEST_F(ConfGuard, NewTargetIsCreatedWithTheModeTheUmaskLeaves) {
    struct umask_case {
        mode_t mask;
        const char* mode;
    };
    const umask_case cases[] = {{022, "0644"}, {027, "0640"}, {077, "0600"}};
    for (const umask_case& c : cases) {
        SCOPED_TRACE(c.mode);
        fs::remove(dir / "new.img");
        mode_t saved = umask(c.mask); // the run inherits it
        run_result r = compile("new.img");
        umask(saved);
        EXPECT_EQ(r.status, 0) << r.out;
        EXPECT_TRUE(read_file(dir / "new.img") == new_partition);
        EXPECT_EQ(mode_of(dir / "new.img"), c.mode);
    }
}

// The file a link names is replaced beside itself; the link stays as it was, and nothing is
// made where the link lies.
TEST_F(ConfGuard, LinkTargetReplacesTheFileItNames) {
    fs::create_directories(dir / "links");
    fs::create_directories(dir / "real");
    struct link_case {
        const char* what;
        const char* link_to;
        bool exists;
    };
    const link_case cases[] = {
        {"an existing file", "../real/target.img", true},
        {"a file not there yet", "../real/new.img", false},
    };
    for (const link_case& c : cases) {
        SCOPED_TRACE(c.what);
        const fs::path link = dir / "links/out.img", named = dir / "links" / c.link_to;
        fs::remove(link);
        fs::create_symlink(c.link_to, link);
        if (c.exists) write_file(named, old_partition);
        run_result r = compile("links/out.img");
        EXPECT_EQ(r.status, 0) << r.out << r.err;
        EXPECT_TRUE(fs::is_symlink(link));
        EXPECT_EQ(fs::read_symlink(link), c.link_to);
        EXPECT_TRUE(read_file(named) == new_partition);
        EXPECT_EQ(names_in(dir / "links"), std::set<std::string>{"out.img"});
    }
    EXPECT_EQ(names_in(dir / "real"), (std::set<std::string>{"new.img", "target.img"}));
}

// Other names of an image file keep the old partition when a new file replaces it; an update
// writes the file itself, so they follow.
TEST_F(ConfGuard, ImageFileWithOtherNamesIsReplacedOnlyWithForce) {
    struct names_case {
        std::vector<std::string> options;
        int status;
        std::string out_start;
        bool replaced; // a new file now has the name out.img, the others the old partition
    };
    const names_case cases[] = {
        {{},
         1,
         "ERROR: out.img has 2 other names, which would keep the old partition; add --force to "
         "write it anyway\n",
         false},
        {{"--force"}, 0, "WARNING: out.img has other names that keep the old partition\n", true},
        {{"--update"}, 0, "Data space:\n", false},
    };
    for (const names_case& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.options));
        for (const char* name : {"out.img", "second.img", "third.img"})
            fs::remove(dir / name);
        write_file(dir / "out.img", old_partition);
        fs::create_hard_link(dir / "out.img", dir / "second.img");
        fs::create_hard_link(dir / "out.img", dir / "third.img");
        run_result r = compile("out.img", c.options);
        EXPECT_EQ(r.status, c.status);
        EXPECT_TRUE(r.out.starts_with(c.out_start)) << r.out;
        const std::string now = read_file(dir / "out.img");
        EXPECT_EQ(read_file(dir / "second.img") == now, !c.replaced);
        EXPECT_EQ(now == old_partition, c.status != 0);
        if (c.replaced) {
            EXPECT_TRUE(now == new_partition);
            EXPECT_TRUE(read_file(dir / "third.img") == old_partition);
        }
        EXPECT_EQ(names_in(dir.path()),
                  (std::set<std::string>{"conf", "old", "out.img", "second.img", "third.img"}));
    }
}

// A writable image in a directory that takes no new file is refused by the directory's name.
TEST_F(ConfGuard, DirectoryThatTakesNoNewFileIsNamed) {
    if (testing_arm64()) GTEST_SKIP() << "setpriv starts the host build";
    if (geteuid() != 0 || !installed("setpriv")) GTEST_SKIP() << "needs root and setpriv";
    fs::create_directories(dir / "shared");
    write_file(dir / "shared/out.img", old_partition);
    ASSERT_EQ(chmod(dir.path().c_str(), 0755), 0);
    ASSERT_EQ(chmod((dir / "shared").c_str(), 0755), 0);
    ASSERT_EQ(chmod((dir / "shared/out.img").c_str(), 0666), 0);
    run_result r = run_command({"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups",
                                KELVO_DEFAULT_CONF, "conf", "shared/out.img"},
                               dir.path());
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out,
              "ERROR: can't make a new file beside shared/out.img: " + error_text(EACCES) + "\n");
    EXPECT_TRUE(read_file(dir / "shared/out.img") == old_partition);
    EXPECT_EQ(names_in(dir / "shared"), std::set<std::string>{"out.img"});
}

// The devices' own file system takes no image file: a card that is not there is not made up as a
// file where the next run would take it for the card.
TEST_F(ConfGuard, NoImageFileIsMadeUnderDev) {
    run_result fs_type = run_command({"findmnt", "-n", "-o", "FSTYPE", "--target", "/dev"});
    if (fs_type.status != 0 || fs_type.out != "devtmpfs\n")
        GTEST_SKIP() << "/dev is no devtmpfs here";
    if (geteuid() != 0) GTEST_SKIP() << "needs root to make a file under /dev";
    const std::string stem = "kelvo-guard-" + std::to_string(getpid());
    const fs::path missing = "/dev/" + stem + "-missing", left = "/dev/" + stem + "-left",
                   shm = "/dev/shm/" + stem + ".img";
    struct removed_at_end {
        std::vector<fs::path> paths;
        ~removed_at_end() {
            for (const fs::path& p : paths)
                fs::remove(p);
        }
    } cleanup{{missing, left, shm}};
    write_file(left, old_partition); // as an earlier run would have left it
    struct dev_case {
        fs::path target;
        std::vector<std::string> options;
        int status;
    };
    const dev_case cases[] = {
        {missing, {}, 1},        {missing, {"--force", "--verify"}, 1},
        {left, {}, 1},           {left, {"--force"}, 1},
        {left, {"--update"}, 1}, {left, {"--check"}, 2},
    };
    for (const dev_case& c : cases) {
        SCOPED_TRACE(c.target.string() + " " + testing::PrintToString(c.options));
        run_result r = compile(c.target, c.options);
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(r.out, "ERROR: " + c.target.string() +
                             " is no device; an image file is not made under /dev\n");
        EXPECT_FALSE(fs::exists(missing));
        EXPECT_TRUE(read_file(left) == old_partition);
    }
    std::set<std::string> leftovers;
    for (const auto& e : fs::directory_iterator("/dev"))
        if (e.path().filename().string().starts_with("." + stem))
            leftovers.insert(e.path().filename().string());
    EXPECT_EQ(leftovers, std::set<std::string>{});

    run_result r = compile(shm, {"--verify"});
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_TRUE(read_file(shm) == new_partition);
}

// An update grows an image file for its new payloads; until a block position names them, a run
// that ends leaves the file as long as it found it.
TEST_F(ConfGuard, FailedUpdateShortensTheImageFileBack) {
    write_file(conf / "k", pattern(600000, 2)); // goes past the old end, where nothing is named
    struct growth_case {
        const char* what;
        const char* size; // of a tmpfs that holds the card, or nullptr for the scratch directory
        env_list env;
        int status;
        bool shortened;
    };
    std::vector<growth_case> cases = {{"a full file system", "400k", {}, 1, true}};
    if (!testing_arm64()) {
        // The last flush comes after every position is switched, the first after the payloads.
        fs::create_directories(dir / "traced");
        write_file(dir / "traced/out.img", old_partition);
        run_result traced_run = compile("traced/out.img", {"--update"}, traced("1"));
        ASSERT_EQ(traced_run.status, 0) << traced_run.out;
        const auto calls = calls_to(traced_run.err, (dir / "traced/out.img").string());
        const auto flushes = std::count_if(calls.begin(), calls.end(), [](const traced_call& c) {
            return c.function == "fdatasync";
        });
        ASSERT_GE(flushes, 2);
        cases.push_back({"an interruption in the payloads", nullptr,
                         signal_at("pwrite|copy_file_range@out.img#1:run", interruptions[1]), 143,
                         true});
        cases.push_back({"a failed flush of the payloads", nullptr,
                         with_faults("fdatasync@out.img#1:EIO"), 1, true});
        cases.push_back({"a failed last flush, with positions that name the new bytes", nullptr,
                         with_faults("fdatasync@out.img#" + std::to_string(flushes) + ":EIO"), 1,
                         false});
    }
    for (const growth_case& c : cases) {
        SCOPED_TRACE(c.what);
        fs::create_directories(dir / "card");
        std::optional<small_tmpfs> small;
        if (c.size && !small.emplace(dir / "card", c.size).mounted())
            GTEST_SKIP() << "mounting a tmpfs is not permitted here";
        write_file(dir / "card/out.img", old_partition);
        run_result r = compile("card/out.img", {"--update"}, c.env);
        EXPECT_EQ(r.status, c.status) << r.out << r.err;
        EXPECT_EQ(fs::file_size(dir / "card/out.img") == old_partition.size(), c.shortened);
        if (c.shortened) {
            EXPECT_TRUE(read_file(dir / "card/out.img") == old_partition);
        }
        EXPECT_EQ(names_in(dir / "card"), std::set<std::string>{"out.img"});
    }
}

// A run that is killed between the link of its new file and the rename leaves that file beside
// the image; the next run removes it, and leaves what a live run holds and what is not named as
// its own, a user's files among them.
TEST_F(ConfGuard, NewFilesThatKilledRunsLeftAreRemoved) {
    write_file(dir / "out.img", old_partition);
    if (!testing_arm64()) {
        // Killed while it writes, a run leaves nothing: its new file has no name yet.
        run_result killed =
            compile("out.img", {}, with_faults("pwrite|copy_file_range@out.img+67584#1:kill"));
        EXPECT_EQ(killed.status, -1); // killed
        EXPECT_EQ(names_in(dir.path()), (std::set<std::string>{"conf", "old", "out.img"}));
        killed = compile("out.img", {}, with_faults("renameat@out.img:kill"));
        EXPECT_EQ(killed.status, -1);
        EXPECT_EQ(names_in(dir.path()).size(), 4u) << "the killed run's new file is left";
    }
    write_file(dir / ".kelvo-conf.out.img.Ab3dE9", "left by a run that was killed");
    write_file(dir / ".kelvo-conf.out.img.LiveZz", "held by a run that is writing");
    write_file(dir / ".kelvo-conf.out.img.short", "not named as ours");
    write_file(dir / ".kelvo-conf.other.img.Ab3dE9", "beside another image");
    write_file(dir / ".out.img.Ab3dE9", "a user's, named as an older release named its files");
    int live = open((dir / ".kelvo-conf.out.img.LiveZz").c_str(), O_RDWR | O_CLOEXEC);
    ASSERT_GE(live, 0);
    struct flock whole {};
    whole.l_type = F_WRLCK;
    whole.l_whence = SEEK_SET;
    ASSERT_EQ(fcntl(live, F_OFD_SETLK, &whole), 0);
    run_result r = compile("out.img");
    close(live);
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_TRUE(read_file(dir / "out.img") == new_partition);
    EXPECT_EQ(names_in(dir.path()),
              (std::set<std::string>{".kelvo-conf.other.img.Ab3dE9", ".kelvo-conf.out.img.LiveZz",
                                     ".kelvo-conf.out.img.short", ".out.img.Ab3dE9", "conf", "old",
                                     "out.img"}));
}

// ---- a dry run

TEST_F(ConfGuard, VerifyOnTheNullDeviceHasNothingToVerify) {
    run_result plain = compile("/dev/null");
    ASSERT_EQ(plain.status, 0) << plain.out;
    run_result r = compile("/dev/null", {"--verify"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, plain.out + "WARNING: /dev/null keeps nothing; nothing to verify\n");
}

} // namespace
} // namespace kt
