// A whole card as examples/card lays it out: genimage puts the compiled boot partition into a
// partition table beside a root file system, bmaptool writes the card to a device, and the boot
// partition reads back sound from both.

#include "harness.h"

#include "bootfs/endian.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <vector>

namespace kt {
namespace {

const fs::path source_dir = KELVO_SOURCE_DIR;
constexpr std::uint64_t sector = 512;

struct table_entry {
    unsigned type;
    std::uint64_t start, sectors; // in sectors of 512 bytes
};

std::uint32_t le32(const std::string& bytes, std::size_t at) {
    bootfs::ulittle32_t v;
    std::memcpy(&v, bytes.data() + at, sizeof v);
    return v.read();
}

// The used primary entries of a DOS partition table, in table order; none without its mark.
std::vector<table_entry> read_dos_table(const fs::path& disk) {
    const std::string mbr = read_file(disk, 0, sector);
    if (mbr.size() != sector || mbr.substr(510) != "\x55\xaa") return {};
    std::vector<table_entry> used;
    for (std::size_t at = 446; at < 510; at += 16) {
        auto type = static_cast<unsigned char>(mbr[at + 4]);
        if (type != 0) used.push_back({type, le32(mbr, at + 8), le32(mbr, at + 12)});
    }
    return used;
}

// key = value lines of a boot.conf: device_id, and each slot's keys.
struct boot_conf {
    std::string device_id;
    std::map<int, std::map<std::string, std::string>> slots;
};

boot_conf parse_boot_conf(const std::string& text) {
    boot_conf c;
    int slot = -1;
    std::size_t at = 0;
    while (at < text.size()) {
        std::size_t end = text.find('\n', at);
        if (end == std::string::npos) end = text.size();
        std::string line = trimmed(text.substr(at, end - at));
        at = end + 1;
        std::size_t eq = line.find('=');
        if (line.empty() || line[0] == '#' || eq == std::string::npos) continue;
        std::string key = trimmed(line.substr(0, eq)), value = trimmed(line.substr(eq + 1));
        if (key == "no") {
            slot = std::stoi(value);
            c.slots.try_emplace(slot);
        } else if (slot < 0 && key == "device_id") {
            c.device_id = value;
        } else if (slot >= 0) {
            c.slots[slot][key] = value;
        }
    }
    return c;
}

// The bytes a configuration's image file stands for in the partition: a legacy U-Boot image
// without its 64-byte header.
std::string stored_bytes(const fs::path& file) {
    std::string bytes = read_file(file);
    if (bytes.starts_with("\x27\x05\x19\x56")) bytes.erase(0, 64);
    return bytes;
}

// The files of a directory by name, with their content; a symbolic link counts as its target.
std::map<std::string, std::string> files_in(const fs::path& dir) {
    std::map<std::string, std::string> files;
    for (const fs::directory_entry& e : fs::directory_iterator(dir))
        files[e.path().filename().string()] = read_file(e.path());
    return files;
}

// The export holds examples/demo: the same slots with the same names, boot arguments and image
// bytes under each key, and the same extra files.
void expect_export_of_demo(const fs::path& exported) {
    const fs::path demo = source_dir / "examples/demo";
    boot_conf want = parse_boot_conf(read_file(demo / "boot.conf"));
    boot_conf got = parse_boot_conf(read_file(exported / "boot.conf"));
    ASSERT_EQ(want.slots.size(), 3u) << "examples/demo changed: this test reads its boot.conf";
    EXPECT_EQ(got.device_id, want.device_id);
    ASSERT_EQ(got.slots.size(), want.slots.size());
    for (const auto& [slot, keys] : want.slots) {
        SCOPED_TRACE("slot " + std::to_string(slot));
        ASSERT_EQ(got.slots.count(slot), 1u);
        const std::map<std::string, std::string>& exported_keys = got.slots.at(slot);
        ASSERT_EQ(exported_keys.size(), keys.size());
        for (const auto& [key, value] : keys) {
            SCOPED_TRACE(key);
            ASSERT_EQ(exported_keys.count(key), 1u);
            if (key == "name" || key == "bootargs")
                EXPECT_EQ(exported_keys.at(key), value);
            else
                EXPECT_TRUE(read_file(exported / exported_keys.at(key)) ==
                            stored_bytes(demo / value));
        }
    }
    EXPECT_EQ(files_in(exported / "files"), files_in(demo / "files"));
}

// What kelvo-unconf --list prints of a partition, which it must find sound and measure whole.
std::string sound_listing(const std::string& partition, std::uint64_t size) {
    run_result r = run_unconf({"--list", partition});
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_TRUE(r.out.ends_with("\nfindings: none\n")) << r.out;
    EXPECT_NE(r.out.find("\npartition size  " + std::to_string(size) + " bytes\n"),
              std::string::npos)
        << r.out;
    EXPECT_EQ(r.err, "");
    return r.out;
}

class CardImage : public ::testing::Test {
  protected:
    void SetUp() override {
        if (testing_arm64()) GTEST_SKIP() << "the card is built with the host build";
        if (!installed("genimage"))
            GTEST_SKIP() << "genimage is not installed (apt-get install genimage)";
        if (!installed("mke2fs"))
            GTEST_SKIP() << "mke2fs is not installed (apt-get install e2fsprogs)";
        // As the README builds it; the compiler is the one under test.
        const char* conf = std::getenv("KELVO_CONF");
        run_result r = run_command(
            {"bash", (source_dir / "examples/card/build.sh").string(), out.string()}, {},
            {std::string("KELVO_CONF=") + (conf && *conf ? conf : KELVO_DEFAULT_CONF)});
        ASSERT_EQ(r.status, 0) << r.out << r.err;
        std::vector<table_entry> table = read_dos_table(card);
        ASSERT_EQ(table.size(), 2u) << "examples/card has a boot and a root partition";
        boot = table[0];
        root = table[1];
        EXPECT_EQ(boot.type, 0xdau);
        EXPECT_EQ(root.type, 0x83u);
        EXPECT_LE(boot.start + boot.sectors, root.start);
        EXPECT_LE((root.start + root.sectors) * sector, fs::file_size(card));
        boot_img = read_file(out / "boot.img");
        ASSERT_LE(boot_img.size(), boot.sectors * sector);
        // The boot partition, cut out of the card as a user would.
        run_result dd = run_command({"dd", "if=" + card.string(), "of=" + part.string(), "bs=512",
                                     "skip=" + std::to_string(boot.start),
                                     "count=" + std::to_string(boot.sectors), "status=none"});
        ASSERT_EQ(dd.status, 0) << dd.err;
        ASSERT_EQ(fs::file_size(part), boot.sectors * sector);
    }

    scratch_dir dir;
    fs::path out = dir / "out";
    fs::path card = out / "card.img";
    fs::path part = dir / "boot-part.img";
    table_entry boot{}, root{};
    std::string boot_img; // the compiled boot partition that genimage was given
};

TEST_F(CardImage, ImageHoldsTheDemoBootPartitionAndAnExt4Root) {
    EXPECT_TRUE(read_file(part, 0, boot_img.size()) == boot_img);
    sound_listing(part.string(), boot.sectors * sector);

    run_result r = run_unconf({(dir / "export").string(), part.string()});
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_EQ(r.out + r.err, "");
    expect_export_of_demo(dir / "export");

    // genimage built the root file system with mke2fs: its superblock's magic, 0xef53.
    EXPECT_EQ(read_file(card, root.start * sector + 1024 + 56, 2), "\x53\xef");
}

// The card goes over one that was used before: its old boot partition has a configuration in
// every position, and every other byte is noise. bmaptool copies only the blocks that the map
// lists, so a position that the image left as a hole would keep an old configuration.
TEST_F(CardImage, CardWrittenOverAUsedOneWithItsBlockMapHoldsTheBootPartition) {
    if (!installed("bmaptool"))
        GTEST_SKIP() << "bmaptool is not installed (apt-get install bmap-tools)";
    const fs::path bmap = out / "card.bmap";
    run_result r = run_command({"bmaptool", "create", "-o", bmap.string(), card.string()});
    ASSERT_EQ(r.status, 0) << r.out << r.err;

    const fs::path old = make_minimal_conf(dir / "old");
    std::string slots;
    for (int slot = 0; slot < 32; ++slot)
        slots += "no = " + std::to_string(slot) + "\nname = old\nlinux = k\natf = a\ndtb = d\n";
    write_file(old / "boot.conf", slots);
    r = run_conf({old.string(), (dir / "old.img").string()});
    ASSERT_EQ(r.status, 0) << r.out;
    const std::string old_img = read_file(dir / "old.img");
    ASSERT_LE(old_img.size(), boot.sectors * sector);
    std::string used = pattern(fs::file_size(card), 7);
    used.replace(boot.start * sector, old_img.size(), old_img);
    const fs::path disk = dir / "disk.img";
    write_file(disk, used);

    loop_device loop(disk);
    if (loop.device().empty()) GTEST_SKIP() << "no loop device here (needs root and loop support)";
    r = run_command({"bmaptool", "copy", "--bmap", bmap.string(), card.string(), loop.device()});
    ASSERT_EQ(r.status, 0) << r.out << r.err;

    added_partition on_card(loop.device(), boot.start, boot.sectors);
    if (on_card.device().empty())
        GTEST_SKIP() << "no partition could be added to " << loop.device() << " (addpart)";
    EXPECT_TRUE(read_file(on_card.device(), 0, boot_img.size()) == boot_img);
    EXPECT_EQ(sound_listing(on_card.device(), boot.sectors * sector),
              sound_listing(part.string(), boot.sectors * sector));
}

} // namespace
} // namespace kt
