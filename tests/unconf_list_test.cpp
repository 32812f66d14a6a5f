// kelvo-unconf --list: the map of a partition and its findings, in text and as JSON, and an
// exit status that tells a sound partition from one that is not.

#include "bootfs/text.h"
#include "harness.h"
#include "json_reader.h"
#include "partition.h"
#include "partition_builder.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <functional>
#include <sstream>

namespace kt {
namespace {

// The letters are widened to 32 bits because a type field is 32 bits wide and some cases set bits
// above the letter: 0x100 | S gives 0x153. T is the digit 2, the type that the listing shows as "2
// dtb2".
constexpr std::uint32_t L = 'L', I = 'I', A = 'A', D = 'D', T = '2', S = 'S';
// The expected texts below spell offsets out as literals, and they hold while this is 0x10800
// (67584): at + 512 then reads 00010a00 and at + 1024 reads 00010c00.
constexpr std::uint32_t at = bootfs::data_space_start;

// The attribute makes the compiler check the arguments against the format. It stands on a
// declaration of its own because GCC does not take it after the declarator of a definition.
std::string format(const char* format, ...) __attribute__((format(printf, 1, 2)));
std::string format(const char* format, ...) {
    // Longer results are cut to 511 characters, and the returned string ends at the first zero
    // byte. Text out of a partition is therefore joined on by the callers with + instead of being
    // passed through %s.
    char text[512];
    va_list args;
    va_start(args, format);
    std::vsnprintf(text, sizeof text, format, args);
    va_end(args);
    return text;
}

// The text form's rendering of a partition's bytes.
std::string shown(const std::string& text) {
    // This takes the library's own escaping, so a comparison built on it shows agreement of the
    // two forms and not that the escapes are right. The literal \x01, \x7f and \x0a in the
    // expected texts below pin those down.
    return bootfs::escaped(text);
}

// A text member's bytes: from its _hex companion where it has one, else the text itself.
std::string bytes_of(const json& object, const std::string& member) {
    // The companion wins where both are present, since the plain member cannot carry bytes that
    // are not UTF-8.
    if (!object.has(member + "_hex")) return object[member].str();
    const std::string& hex = object[member + "_hex"].str();
    std::string bytes;
    // Two digits make one byte, so "636166e9" gives the four bytes of "caf\xe9". A last odd digit
    // would be dropped, and a pair that does not begin with a hex digit makes stoi throw, which
    // fails the test.
    for (std::size_t i = 0; i + 1 < hex.size(); i += 2)
        bytes += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
    return bytes;
}

// An empty value leaves the bare label with no padding after it, as in "  bootargs"; otherwise the
// label is padded to ten columns so that the values line up.
std::string field(const char* label, const std::string& value) {
    return value.empty() ? format("  %s\n", label)
                         : format("  %-10s ", label) + shown(value) + "\n";
}

// Turns the content code of the JSON form into the words of the text form. An arm64 Image is the
// one kind that carries details: its two header fields, and the version when linux_version is not
// null.
std::string content_text(const json& image) {
    const std::string& code = image["content"].str();
    if (code == "arm64-image") {
        const json& version = image["linux_version"];
        // Eight digits are a minimum width, not a limit: an offset of 0x100080000 comes out with
        // all nine. The casts to unsigned long long match the ll in the format on any platform.
        return format("arm64 kernel Image, text_offset=0x%08llx, image_size=%llu",
                      static_cast<unsigned long long>(image["text_offset"].integer()),
                      static_cast<unsigned long long>(image["image_size"].integer())) +
               (version.type == json::kind::null ? "" : ", Linux version " + version.str());
    }
    const std::map<std::string, std::string> names = {
        {"uimage", "uImage"},  {"fdt", "flattened device tree"},
        {"gzip", "gzip"},      {"bmp", "BMP"},
        {"empty", "empty"},    {"outside", "outside the partition"},
        {"unknown", "unknown"}};
    // A code that is not in the table makes at() throw, so a new content kind has to be added here
    // before the two forms can be compared again.
    return names.at(code);
}

// The end is exclusive: 00010800-00010840 is 64 bytes. All three numbers are taken from the
// document as they are, so a size that disagreed with its range would be carried into the compared
// text and not hidden.
std::string range(const json& entry) {
    return format("%08llx-%08llx %10llu bytes",
                  static_cast<unsigned long long>(entry["start"].integer()),
                  static_cast<unsigned long long>(entry["end"].integer()),
                  static_cast<unsigned long long>(entry["size"].integer()));
}

// The text form as its manual page describes it, built from the JSON document: the two forms
// agree when this equals what --list prints.
std::string text_from_json(const json& doc) {
    const json& sb = doc["superblock"];
    std::string out = "superblock\n";
    // A right magic is printable and shown as text. A wrong one may hold anything, so its bytes
    // are given in hex: "BOOTFS::" becomes 42 4f 4f 54 46 53 3a 3a.
    if (sb["magic_right"].boolean) {
        out += "  magic      " + shown(bytes_of(sb, "magic")) + " (right)\n";
    } else {
        out += "  magic     ";
        // The cast to unsigned char keeps a byte of 0x80 or more at two digits; where char is
        // signed it would otherwise be widened to ffffff80.
        for (char c : bytes_of(sb, "magic"))
            out += format(" %02x", static_cast<unsigned char>(c));
        out += " (wrong: not :BOOTFS:)\n";
    }
    auto version = static_cast<unsigned>(sb["version"].integer());
    out += sb["version_right"].boolean ? format("  version    %u (right)\n", version)
                                       : format("  version    %u (wrong: not 1)\n", version);
    out += field("device_id", bytes_of(sb, "device_id"));
    for (const json& p : doc["positions"].items) {
        auto block = static_cast<int>(p["block"].integer());
        auto slot = static_cast<int>(p["slot"].integer());
        // Block 0 is the superblock, so slot n lies in block n + 1. EXPECT is used here because an
        // ASSERT returns without a value and does not compile in a function that returns a string.
        EXPECT_EQ(block, slot + 1);
        const std::string& kind = p["kind"].str();
        if (kind == "configuration") {
            out += format("\nno=%d (block %d)\n", slot, block);
            out += field("name", bytes_of(p, "name")) + field("bootargs", bytes_of(p, "bootargs"));
            for (const json& i : p["images"].items) {
                // An unknown type has a null key and is shown by its whole 32-bit code. Both
                // branches are twelve columns wide, "? 0x00000058" and "L linux     ", so the
                // ranges after them stay aligned.
                std::string type =
                    i["key"].type == json::kind::null
                        ? format("? 0x%08llx",
                                 static_cast<unsigned long long>(i["type_code"].integer()))
                        : i["type"].str() + " " + format("%-10s", i["key"].str().c_str());
                // The number is the entry's place in its block, as the document gives it, and not
                // a running count; unused entries leave gaps in it.
                out += format("  image %d  ", static_cast<int>(i["entry"].integer())) + type + " " +
                       range(i) + "  " + content_text(i) + "\n";
            }
        } else if (kind == "file_list") {
            out += format("\nfile list %d (block %d)\n", slot, block);
            for (const json& f : p["files"].items)
                out += format("  file %-3d ", static_cast<int>(f["entry"].integer())) + range(f) +
                       "  " + shown(bytes_of(f, "name")) + "\n";
        } else {
            // Whatever is neither of the two known kinds ends up here, so a kind spelled in some
            // new way is reported by this check as well as by the text that differs.
            EXPECT_EQ(kind, "unrecognised");
            out += format("\nblock %d (slot %d): neither a configuration nor a file list\n", block,
                          slot);
        }
    }
    out += format("\ndata space end  %08llx\n",
                  static_cast<unsigned long long>(doc["data_space_end"].integer()));
    out += format("partition size  %llu bytes\n",
                  static_cast<unsigned long long>(doc["partition_size"].integer()));
    out += format("free after it   %llu bytes\n",
                  static_cast<unsigned long long>(doc["free_bytes"].integer()));
    const auto& findings = doc["findings"].items;
    // The heading counts the findings, or says none. A reader of the text can thus tell an empty
    // list from one that was cut off.
    out += findings.empty() ? "\nfindings: none\n" : format("\nfindings: %zu\n", findings.size());
    // A message may quote names from the partition, so it is escaped like them; that keeps a
    // finding on one line even when a name holds a line feed.
    for (const json& f : findings)
        out += "  " + f["kind"].str() + ": " + shown(f["message"].str()) + "\n";
    return out;
}

// The JSON document against the format library's reading of the partition: every used entry
// of every block, with its type, offset and length.
void expect_json_names_every_payload(const json& doc, const fs::path& image) {
    // Keyed by slot, so that an expected position can be looked up whatever the order of the
    // document. The pointers refer into doc and are good as long as it lives.
    std::map<int, const json*> positions;
    for (const json& p : doc["positions"].items)
        positions[static_cast<int>(p["slot"].integer())] = &p;
    EXPECT_EQ(bytes_of(doc["superblock"], "device_id"), read_map(image).device_id);
    EXPECT_EQ(doc["partition_size"].integer(), fs::file_size(image));
    // The loop goes over all 32 slots and not over the listed positions, so a block that the
    // listing leaves out is noticed too.
    for (int slot = 0; slot < 32; ++slot) {
        SCOPED_TRACE("slot " + std::to_string(slot));
        auto conf = conf_block(image, slot);
        auto list = file_list_block(image, slot);
        // A slot that reads as neither kind must not be listed at all. A block without a magic
        // would be listed as unrecognised and fail here, so this helper suits partitions that have
        // none.
        if (!conf && !list) {
            EXPECT_EQ(positions.count(slot), 0u);
            continue;
        }
        // This has to be an ASSERT: without an entry for the slot, the lookup below would insert a
        // null pointer and then follow it. It ends this function only, not the test that called
        // it.
        ASSERT_EQ(positions.count(slot), 1u);
        const json& p = *positions[slot];
        if (conf) {
            EXPECT_EQ(p["kind"].str(), "configuration");
            EXPECT_EQ(bytes_of(p, "name"), conf->name);
            EXPECT_EQ(bytes_of(p, "bootargs"), conf->boot_args);
            // The entries are compared as whole vectors, so a missing, an extra or a reordered
            // image fails as surely as a wrong offset. The first letter of the type stands for the
            // type code.
            std::vector<image_ref> listed;
            for (const json& i : p["images"].items)
                listed.push_back({i["type"].str().at(0),
                                  static_cast<std::uint32_t>(i["start"].integer()),
                                  static_cast<std::uint32_t>(i["size"].integer())});
            EXPECT_EQ(listed, used_images(*conf));
        } else {
            EXPECT_EQ(p["kind"].str(), "file_list");
            std::vector<file_ref> listed;
            for (const json& f : p["files"].items)
                listed.push_back({bytes_of(f, "name"),
                                  static_cast<std::uint32_t>(f["start"].integer()),
                                  static_cast<std::uint32_t>(f["size"].integer())});
            // File entries are held against the library's list in the same way, order included,
            // with the name taken byte for byte.
            EXPECT_EQ(listed, *list);
        }
    }
}

// Gives each test a scratch directory of its own. A partition is written there as part.img, by the
// builder or by the compiler, and the program is then run with that directory as its working
// directory, so that plain relative names reach it. GoogleTest makes a new fixture for each test,
// so no image passes from one test to the next.
class UnconfList : public ::testing::Test {
  protected:
    run_result list(const partition_builder& b, const std::vector<std::string>& options = {}) {
        // The image stays in the directory after the run, so a test can go on to run the program
        // on part.img by itself. Another call replaces it.
        b.write(dir / "part.img");
        return list_file("part.img", options);
    }
    run_result list_file(const std::string& path, const std::vector<std::string>& options = {}) {
        std::vector<std::string> args{"--list"};
        args.insert(args.end(), options.begin(), options.end());
        args.push_back(path);
        // The directory is recorded before and after the run, because --list is meant to read
        // only. Anything it created, or removed, beside the image shows up as a difference.
        auto before = tree(dir.path());
        run_result r = run_unconf(args, dir.path());
        EXPECT_EQ(tree(dir.path()), before) << "--list changed its directory";
        return r;
    }
    // The text and the JSON form of one partition, checked against each other.
    json list_both(const std::string& path, int status) {
        // The same partition is listed twice, once in each form, and both runs must give the same
        // exit status and leave standard error empty.
        run_result text = list_file(path);
        run_result doc = list_file(path, {"--json"});
        EXPECT_EQ(text.status, status) << text.out;
        EXPECT_EQ(doc.status, status);
        EXPECT_EQ(text.err + doc.err, "");
        json parsed = json_reader::parse(doc.out);
        // The text is rebuilt from the parsed document and must equal the printed one to the byte.
        // A value that is wrong in both forms alike passes here, which is why some tests also
        // compare literals.
        EXPECT_EQ(text_from_json(parsed), text.out);
        return parsed;
    }
    scratch_dir dir;
};

TEST_F(UnconfList, TextFormOfABuiltPartition) {
    std::string kernel(64, '\0');
    kernel[10] = 0x08; // text_offset 0x80000, little-endian
    kernel.replace(56, 4, "ARMd");
    // The size sets the last lines of the listing: 67584 + 4096 is 71680 bytes, and the last
    // payload ends at at + 2560 + 10 = 70154, which leaves 1526 free.
    partition_builder b(at + 4096);
    // Entries keep their places: the second image of slot 0 has type 0 and is unused, so the map
    // goes from image 1 to image 3, and the second file has an empty name, so it goes from file 1
    // to file 3. Slots 0 and 1 share payloads at identical ranges, which is no overlap.
    b.device_id("board\x01")
        .conf(0, "Linux", "console=ttyS0 root=/dev/mmcblk0p2",
              {{L, at, 64},
               {0, 5, 5},
               {A, at + 512, 3},
               {D, at + 1024, 40},
               {I, at + 1540, 0}, // an empty payload takes no room, wherever it points
               {S, at + 1536, 20}})
        .conf(1, "Rescue", "",
              {{L, at, 64}, {A, at + 512, 3}, {D, at + 1024, 40}, {T, at + 2048, 8}})
        .files(3, {{"uEnv.txt", at + 2560, 10}, {"", at, 1}, {"over\x7flay.dtb", at + 1024, 40}})
        .put(bootfs::block_size * 6, "junk")
        .put(at, kernel)
        .put(at + 512, "ATF")
        .put(at + 1024, "\xd0\x0d\xfe\xed" + pattern(36))
        .put(at + 1536, "BM" + pattern(18))
        .put(at + 2048, "\xd0\x0d\xfe\xedtree")
        .put(at + 2560, "bootcmd=x\n");
    run_result r = list(b);
    // Block 6 holds bytes without a magic, as an update cut short leaves a block.
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "");
    // The whole text is compared with a literal, so spacing, order and wording are fixed here
    // independently of text_from_json. A deliberate change of the format has to be made in both
    // places.
    EXPECT_EQ(r.out,
              "superblock\n"
              "  magic      :BOOTFS: (right)\n"
              "  version    1 (right)\n"
              "  device_id  board\\x01\n"
              "\n"
              "no=0 (block 1)\n"
              "  name       Linux\n"
              "  bootargs   console=ttyS0 root=/dev/mmcblk0p2\n"
              "  image 1  L linux      00010800-00010840         64 bytes  arm64 kernel Image, "
              "text_offset=0x00080000, image_size=0\n"
              "  image 3  A atf        00010a00-00010a03          3 bytes  unknown\n"
              "  image 4  D dtb        00010c00-00010c28         40 bytes  flattened device tree\n"
              "  image 5  I initramfs  00010e04-00010e04          0 bytes  empty\n"
              "  image 6  S splash     00010e00-00010e14         20 bytes  BMP\n"
              "\n"
              "no=1 (block 2)\n"
              "  name       Rescue\n"
              "  bootargs\n"
              "  image 1  L linux      00010800-00010840         64 bytes  arm64 kernel Image, "
              "text_offset=0x00080000, image_size=0\n"
              "  image 2  A atf        00010a00-00010a03          3 bytes  unknown\n"
              "  image 3  D dtb        00010c00-00010c28         40 bytes  flattened device tree\n"
              "  image 4  2 dtb2       00011000-00011008          8 bytes  flattened device tree\n"
              "\n"
              "file list 3 (block 4)\n"
              "  file 1   00011200-0001120a         10 bytes  uEnv.txt\n"
              "  file 3   00010c00-00010c28         40 bytes  over\\x7flay.dtb\n"
              "\n"
              "block 6 (slot 5): neither a configuration nor a file list\n"
              "\n"
              "data space end  0001120a\n"
              "partition size  71680 bytes\n"
              "free after it   1526 bytes\n"
              "\n"
              "findings: 1\n"
              "  unmarked-block: no=5: block 6 carries no magic; an update may have been cut "
              "short\n");
    // The exit status tells of the findings in the JSON form too.
    EXPECT_EQ(list(b, {"--json"}).status, 1);
    // The short option must give the same text. It reads the part.img that the call above wrote
    // again from the same builder.
    EXPECT_EQ(run_unconf({"-l", "part.img"}, dir.path()).out, r.out);
}

TEST_F(UnconfList, ContentIsNamedFromTheFirstBytesWithinTheEntry) {
    // text_offset and image_size are 64-bit little-endian, at bytes 8 and 16.
    auto kernel = [](std::uint64_t text_offset, std::uint64_t image_size = 0) {
        std::string h(64, '\0');
        for (int i = 0; i < 8; ++i) {
            // Shifting by 8 * i and keeping the low byte stores the lowest byte first. For
            // 0x200000 the bytes are 00 00 20 and then zeros.
            h[static_cast<std::size_t>(8 + i)] = static_cast<char>(text_offset >> (8 * i));
            h[static_cast<std::size_t>(16 + i)] = static_cast<char>(image_size >> (8 * i));
        }
        return h.replace(56, 4, "ARMd");
    };
    // 4 bytes of magic and 60 of pattern make 64, so the arm64 magic can be laid over bytes 56 to
    // 59 in one case below. The uImage magic has to win there.
    const std::string uimage = std::string("\x27\x05\x19\x56", 4) + pattern(60);
    struct case_ {
        const char* what;
        std::string bytes;
        // Some cases store more than the entry covers: the cut kernel has 64 bytes stored and 63
        // listed. Naming it unknown shows that the program does not look past the entry's end.
        std::uint32_t len; // of the entry, at most the bytes stored
        const char* shown;
    };
    // The cases come in pairs around a limit: 64 and 63 bytes for a kernel header, 14 and 13 for a
    // BMP file header, and a gzip method byte of 8, which is deflate, against 7.
    const case_ cases[] = {
        {"arm64 kernel Image", kernel(0x200000), 64,
         "arm64 kernel Image, text_offset=0x00200000, image_size=0"},
        {"a kernel whose fields need 64 bits", kernel(0x100080000, 0x123456789), 64,
         "arm64 kernel Image, text_offset=0x100080000, image_size=4886718345"},
        {"its header cut by the entry", kernel(0x200000), 63, "unknown"},
        {"uImage", uimage, 64, "uImage"},
        {"uImage whose header holds the arm64 magic", std::string(uimage).replace(56, 4, "ARMd"),
         64, "uImage"},
        {"device tree", "\xd0\x0d\xfe\xed" + pattern(36), 40, "flattened device tree"},
        {"gzip", "\x1f\x8b\x08" + pattern(20), 23, "gzip"},
        {"gzip magic with another method", "\x1f\x8b\x07" + pattern(20), 23, "unknown"},
        {"BMP", "BM" + pattern(12), 14, "BMP"},
        {"BM shorter than a file header", "BM" + pattern(12), 13, "unknown"},
        {"text", "hello world", 11, "unknown"},
        {"empty", "", 0, "empty"},
    };
    // Each content is an initramfs's, which may hold anything: only the naming is at stake.
    partition_builder b;
    // These two small payloads serve as the kernel, firmware and device tree of all the slots.
    // Without them the slots would have missing-image findings and the status would not be 0.
    b.put(at, "ATF").put(at + 512, "\xd0\x0d\xfe\xed");
    // The contents start behind the shared payloads and step by 512, which keeps them on sector
    // starts and apart from each other; the longest is 64 bytes. So neither a misaligned nor an
    // overlap finding arises.
    std::uint32_t off = at + 1024;
    std::vector<std::string> expected;
    int slot = 0;
    for (const case_& c : cases) {
        b.conf(slot, c.what, "", {{I, off, c.len}, {L, at, 3}, {A, at, 3}, {D, at + 512, 4}})
            .put(off, c.bytes);
        // The offset differs from case to case, so the expected line can match the slot of its own
        // case and no other.
        expected.push_back(format("  image 1  I initramfs  %08x-%08x %10u bytes  %s\n", off,
                                  off + c.len, c.len, c.shown));
        off += 512;
        ++slot;
    }
    run_result r = list(b);
    EXPECT_EQ(r.status, 0) << r.out;
    for (std::size_t n = 0; n < expected.size(); ++n)
        EXPECT_NE(r.out.find(expected[n]), std::string::npos) << cases[n].what << "\n" << r.out;
}

// Partitions as the compiler writes them: images shared between slots, payloads that are both
// an image and a listed file, empty payloads at the offset of the next one, and file lists.
TEST_F(UnconfList, CompiledPartitionsAreSoundAndEveryPayloadIsNamed) {
    // The one file d is the dtb of no=0, the dtb and dtb2 of no=9 and, through the link made
    // below, a listed file. The gap from 0 to 9 leaves slots without a configuration between them.
    make_conf_dir(dir / "shared", "device_id = card\n"
                                  "no = 0\nname = a\nlinux = k\ninitramfs = e\natf = a\ndtb = d\n"
                                  "no = 9\nname = b\nlinux = k\natf = a\ndtb = d\ndtb2 = d\n");
    write_file(dir / "shared/k", pattern(5000));
    write_file(dir / "shared/e", "");
    write_file(dir / "shared/a", pattern(100, 2));
    write_file(dir / "shared/d", device_tree(10, 3));
    for (int n = 0; n < 60; ++n)
        write_file(dir / "shared/files" / ("f" + std::to_string(n)), "x");
    // A link target is resolved from the directory that holds the link, so ../d under shared/files
    // is shared/d.
    fs::create_symlink("../d", dir / "shared/files/dtb");
    make_minimal_conf(dir / "minimal");
    const fs::path demo = fs::path(KELVO_SOURCE_DIR) / "examples/demo";
    for (const fs::path& conf : {dir / "shared", dir / "minimal", demo}) {
        SCOPED_TRACE(conf.string());
        // The image of the round before is removed so that the compiler starts without one and
        // none of its bytes can linger. Removing a file that is not there, as in the first round,
        // is no error.
        fs::remove(dir / "part.img");
        ASSERT_EQ(run_conf({conf.string(), "part.img"}, dir.path()).status, 0);
        json doc = list_both("part.img", 0);
        // Status 0 and an empty list are checked separately, since the status alone would not show
        // a finding that was listed without counting.
        EXPECT_TRUE(doc["findings"].items.empty());
        expect_json_names_every_payload(doc, dir / "part.img");
    }
}

// An uncompressed arm64 Image names the version of its banner, wherever the banner lies, in
// both forms; another payload's banner, or none, names nothing.
TEST_F(UnconfList, KernelImageShowsTheVersionOfItsBanner) {
    const std::string header = [] {
        std::string h(64, '\0');
        h.replace(56, 4, "ARMd");
        return h;
    }();
    const std::string banner = "Linux version 6.1.0-13-arm64 (debian-kernel@lists.debian.org) "
                               "(gcc-12 (Debian 12.2.0-14) 12.2.0) #1 SMP Debian 6.1.55-1\n";
    // A kernel with its banner at an offset, padded to size bytes.
    auto kernel = [&](std::size_t offset, std::size_t size, const std::string& text) {
        // The banner replaces as many pattern bytes as it is long, so the payload keeps its size.
        // An empty text replaces nothing and leaves a kernel without a banner.
        std::string k = header + pattern(size - header.size(), 5);
        k.replace(offset, text.size(), text);
        return k;
    };
    // For the banner across two reads, "Linux version " is 14 bytes and starts 20 before 131072.
    // The boundary therefore falls inside the version itself, with "6.1.0-" before it and
    // "13-arm64" after it. The word of 65 letters must give no version at all, not a shortened
    // one.
    const struct {
        const char* what;
        std::string kernel, initramfs;
        const char* version; // null: none shown
    } cases[] = {
        {"a banner near the start", kernel(4000, 300000, banner), pattern(900, 6),
         "6.1.0-13-arm64"},
        // Across the boundary of two reads, and in the last bytes of the payload.
        {"a banner across two reads", kernel((1 << 17) - 20, 300000, banner), pattern(900, 6),
         "6.1.0-13-arm64"},
        {"a banner at the very end", kernel(300000 - 20, 300000, "Linux version 6.2.7"),
         pattern(900, 6), "6.2.7"},
        {"a word too long for a version",
         kernel(4000, 9000, "Linux version " + std::string(65, 'v') + " "), pattern(900, 6),
         nullptr},
        {"no banner in the kernel, one in the initramfs", kernel(4000, 9000, ""),
         "Linux version 6.1.0\n" + pattern(900, 6), nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        make_conf_dir(dir / "conf", "no = 0\nname = a\nlinux = k\ninitramfs = i\natf = a\n"
                                    "dtb = d\n");
        write_file(dir / "conf/k", c.kernel);
        write_file(dir / "conf/i", c.initramfs);
        write_file(dir / "conf/a", pattern(100, 2));
        write_file(dir / "conf/d", device_tree(100, 3));
        fs::remove(dir / "part.img");
        ASSERT_EQ(run_conf({"conf", "part.img"}, dir.path()).status, 0);
        const json doc = list_both("part.img", 0);
        const json& images = doc["positions"].items.at(0)["images"];
        // This comes first because a null version means "no banner found" only for a payload that
        // was recognised as an arm64 Image.
        ASSERT_EQ(images.items.at(0)["content"].str(), "arm64-image");
        const json& version = images.items.at(0)["linux_version"];
        if (c.version)
            EXPECT_EQ(version.str(), c.version);
        else
            EXPECT_EQ(version.type, json::kind::null);
        // A kernel without a banner has the member with the value null; another payload does not
        // have the member at all. The initramfs with a banner of its own checks that difference.
        EXPECT_FALSE(images.items.at(1).has("linux_version"));
        const std::string text = list_file("part.img").out;
        // The text is searched as a whole, so a version printed on the line of any other image
        // would fail the cases that expect none.
        EXPECT_EQ(text.find(", Linux version ") != std::string::npos, c.version != nullptr) << text;
        // Each case builds its configuration directory anew from nothing.
        fs::remove_all(dir / "conf");
    }
}

// What sha256sum says of a file.
std::string sha256sum(const fs::path& file) {
    run_result r = run_command({"sha256sum", file.string()});
    EXPECT_EQ(r.status, 0) << r.err;
    // The tool prints the digest, then spaces and the file name, so the digest is what stands
    // before the first space.
    return r.out.substr(0, r.out.find(' '));
}

// The path each image line of an exported boot.conf gives, by slot and key.
std::map<std::pair<int, std::string>, std::string> exported_images(const fs::path& boot_conf) {
    std::map<std::pair<int, std::string>, std::string> paths;
    std::istringstream lines(read_file(boot_conf));
    // A "no" line sets the slot for the lines that follow it. Image lines before the first one
    // would be filed under -1, which no lookup asks for.
    int slot = -1;
    for (std::string line; std::getline(lines, line);) {
        std::size_t eq = line.find(" = ");
        // Lines without " = " are passed over; they name no image.
        if (eq == std::string::npos) continue;
        // The key is trimmed because it may be padded before the equals sign. The value is taken
        // as it stands, from three characters on, as it is used as a path.
        std::string key = trimmed(line.substr(0, eq)), value = line.substr(eq + 3);
        if (key == "no")
            slot = std::stoi(value);
        else if (key != "name" && key != "bootargs" && key != "device_id")
            paths[{slot, key}] = value;
    }
    return paths;
}

// Each entry's digest is that of the file an export makes of it, shared payloads and empty
// ones included; a payload that the partition holds only in part has none.
TEST_F(UnconfList, Sha256OfEachEntryIsThatOfItsExportedFile) {
    if (!installed("sha256sum")) GTEST_SKIP() << "sha256sum is not installed";
    make_conf_dir(dir / "shared", "no = 0\nname = a\nlinux = k\ninitramfs = e\natf = a\ndtb = d\n"
                                  "no = 9\nname = b\nlinux = k\natf = a\ndtb = d\ndtb2 = d\n");
    write_file(dir / "shared/k", pattern(300000));
    write_file(dir / "shared/e", "");
    write_file(dir / "shared/a", pattern(100, 2));
    write_file(dir / "shared/d", device_tree(10, 3));
    write_file(dir / "shared/files/f", pattern(5000, 4));
    fs::create_symlink("../d", dir / "shared/files/dtb");
    const fs::path demo = fs::path(KELVO_SOURCE_DIR) / "examples/demo";
    for (const fs::path& conf : {dir / "shared", demo}) {
        SCOPED_TRACE(conf.string());
        fs::remove(dir / "part.img");
        // Without this the export of the second configuration would find the files of the first,
        // and a stale file could stand in for one that was not written.
        fs::remove_all(dir / "out");
        ASSERT_EQ(run_conf({conf.string(), "part.img"}, dir.path()).status, 0);
        json doc = json_reader::parse(list_file("part.img", {"--json"}).out);
        // The form without --list exports the partition into the directory out, with a boot.conf
        // that says which file each image became.
        ASSERT_EQ(run_unconf({"out", "part.img"}, dir.path()).status, 0);
        const auto images = exported_images(dir / "out/boot.conf");
        // Counts the comparisons made, so that a document without positions or entries cannot let
        // the test pass with nothing checked.
        unsigned checked = 0;
        for (const json& p : doc["positions"].items) {
            int slot = static_cast<int>(p["slot"].integer());
            if (p.has("images")) {
                for (const json& i : p["images"].items) {
                    // The lookup throws when the export has no path for this slot and key, so an
                    // image that was listed but not exported fails the test. Two slots that share
                    // a payload are each compared.
                    EXPECT_EQ(i["sha256"].str(),
                              sha256sum(dir / "out" / images.at({slot, i["key"].str()})));
                    ++checked;
                }
            }
            if (p.has("files")) {
                for (const json& f : p["files"].items) {
                    EXPECT_EQ(f["sha256"].str(), sha256sum(dir / "out/files" / f["name"].str()));
                    ++checked;
                }
            }
        }
        EXPECT_GT(checked, 0u);
    }

    // The kernel runs 1000 bytes past the end; the device tree lies whole before it.
    partition_builder()
        .conf(0, "a", "", {{L, at + 512, 5000}, {A, at, 100}, {D, at, 100}})
        .put(at, pattern(5000 + 512 - 1000))
        .write(dir / "part.img");
    // The exit status is left out of the check here; what matters is which entries have a digest.
    // The payload needs 512 + 5000 bytes of data space and 4512 are there.
    json doc = json_reader::parse(list_file("part.img", {"--json"}).out);
    const json& entries = doc["positions"].items.at(0)["images"];
    EXPECT_EQ(entries.items.at(0)["sha256"].type, json::kind::null);
    // The atf entry covers the first 100 bytes of the data space, so a file of just those bytes
    // must have its digest. One entry being cut short does not take the digest from the others.
    write_file(dir / "first", pattern(5000 + 512 - 1000).substr(0, 100));
    EXPECT_EQ(entries.items.at(1)["sha256"].str(), sha256sum(dir / "first"));
}

TEST_F(UnconfList, EachFindingExitsOne) {
    // A sound partition that each case spoils in one way. Its last payload ends where the
    // partition does.
    auto sound = [] {
        // 67584 + 1028 is 68612, exactly the end of the device tree. This also checks that a
        // payload which ends where the partition ends is not counted as past it.
        partition_builder b(at + 1028);
        b.conf(0, "a", "", {{L, at, 4}, {A, at + 512, 3}, {D, at + 1024, 4}})
            .put(at + 1024, "\xd0\x0d\xfe\xed"); // a device tree's magic
        return b;
    };
    struct case_ {
        const char* what;
        // Takes the builder by reference, so a case can add to the sound partition, replace its
        // slot 0 or assign a different partition altogether.
        std::function<void(partition_builder&)> spoil;
        // The complete findings in the order they are printed, one to a line; the number of line
        // feeds serves as the expected count.
        std::string findings;
        std::string map_line = ""; // shown in the map, where the finding shows there too
    };
    const std::vector<case_> cases = {
        {"a payload wholly past the end",
         [](partition_builder& b) {
             // The offset is a multiple of 512, which keeps this to one finding, and lies wholly
             // outside, so the map has no bytes to judge and says so.
             b.conf(1, "b", "", {{L, at + 4096, 100}, {A, at + 512, 3}, {D, at + 1024, 4}});
         },
         "  past-end: no=1 image 1 (linux) 00011800-00011864 ends past the end of the partition "
         "(68612 bytes)\n",
         "  image 1  L linux      00011800-00011864        100 bytes  outside the partition\n"},
        {"a payload partly past the end, and a file wholly",
         [](partition_builder& b) {
             // Cutting one byte leaves three of the four bytes of the device tree's magic. The
             // expected findings call it past the end and not of the wrong kind.
             b.files(1, {{"f", at + 1028, 1}}).truncate(at + 1027);
         },
         "  past-end: no=0 image 3 (dtb) 00010c00-00010c04 ends past the end of the partition "
         "(68611 bytes)\n"
         "  past-end: file list 1 file 1 (f) 00010c04-00010c05 ends past the end of the "
         "partition (68611 bytes)\n"
         "  misaligned: file list 1 file 1 (f) 00010c04-00010c05 does not start on a multiple "
         "of 512 bytes\n"},
        {"overlapping payloads, one of them shared",
         [](partition_builder& b) {
             // File k has exactly the range of the kernel and counts as shared. File o starts at
             // the kernel's last byte, so the two have a single byte in common, 00010803, and that
             // is enough.
             b.files(1, {{"k", at, 4}, {"o", at + 3, 2}});
         },
         "  misaligned: file list 1 file 2 (o) 00010803-00010805 does not start on a multiple "
         "of 512 bytes\n"
         "  overlap: file list 1 file 2 (o) 00010803-00010805 overlaps no=0 image 1 (linux) "
         "00010800-00010804\n"},
        {"a payload that overlaps one before its neighbour",
         [](partition_builder& b) {
             // The payloads are taken by offset, and each is held against the one that reaches
             // furthest so far. The atf at 512 comes after short, which ends at 20, but it
             // overlaps long, which runs to 1000. File late starts at 999, the last byte of long.
             b.files(1, {{"long", at, 1000}, {"short", at + 10, 10}, {"late", at + 999, 2}});
         },
         "  misaligned: file list 1 file 2 (short) 0001080a-00010814 does not start on a "
         "multiple of 512 bytes\n"
         "  misaligned: file list 1 file 3 (late) 00010be7-00010be9 does not start on a "
         "multiple of 512 bytes\n"
         "  overlap: file list 1 file 1 (long) 00010800-00010be8 overlaps no=0 image 1 (linux) "
         "00010800-00010804\n"
         "  overlap: file list 1 file 2 (short) 0001080a-00010814 overlaps file list 1 file 1 "
         "(long) 00010800-00010be8\n"
         "  overlap: no=0 image 2 (atf) 00010a00-00010a03 overlaps file list 1 file 1 (long) "
         "00010800-00010be8\n"
         "  overlap: file list 1 file 3 (late) 00010be7-00010be9 overlaps file list 1 file 1 "
         "(long) 00010800-00010be8\n"},
        {"a payload in the metadata",
         [](partition_builder& b) {
             // Offset 0 is a multiple of 512, so the one thing wrong is that the range lies before
             // the data space.
             b.files(1, {{"sb", 0, 8}});
         },
         "  in-metadata: file list 1 file 1 (sb) 00000000-00000008 lies in the superblock and "
         "block positions, before 00010800\n"},
        // The compiler starts every payload on a sector; an update counts in sectors.
        {"a file moved off its sector",
         [](partition_builder& b) {
             // 560 is past the three bytes of the atf at 512, so the file is misaligned without
             // overlapping anything.
             b.files(1, {{"uEnv.txt", at + 560, 4}});
         },
         "  misaligned: file list 1 file 1 (uEnv.txt) 00010a30-00010a34 does not start on a "
         "multiple of 512 bytes\n",
         "  file 1   00010a30-00010a34          4 bytes  uEnv.txt\n"},
        {"a repeated file name",
         [](partition_builder& b) {
             // Names are compared across file lists, not just within one. The payloads are shared
             // with images, so nothing else is found.
             b.files(1, {{"x", at, 4}}).files(2, {{"x", at + 512, 3}});
         },
         "  duplicate-name: file list 2 file 1 (x) repeats the name of file list 1 file 1 (x)\n"},
        {"invalid file names",
         [](partition_builder& b) {
             b.files(1, {{"..", at, 4}, {"a/b", at, 4}, {".", at, 4}});
         },
         "  invalid-name: file list 1 file 1 (..) is not a plain file name\n"
         "  invalid-name: file list 1 file 2 (a/b) is not a plain file name\n"
         "  invalid-name: file list 1 file 3 (.) is not a plain file name\n"},
        {"names that would not compile again",
         [](partition_builder& b) {
             // The limit is checked from both sides: a file name of 31 bytes leaves room for the
             // ending zero and is accepted, while one of 32 fills its field. The same holds for
             // the 96 bytes of a configuration's name.
             b.device_id(std::string(32, 'i'))
                 .conf(1, "", "", {{L, at, 4}, {A, at + 512, 3}, {D, at + 1024, 4}})
                 .conf(2, std::string(96, 'n'), "",
                       {{L, at, 4}, {A, at + 512, 3}, {D, at + 1024, 4}})
                 .files(3, {{std::string(31, 'f'), at, 4}, {std::string(32, 'g'), at, 4}});
         },
         "  invalid-name: the device_id fills its 32 bytes without an ending zero\n"
         "  invalid-name: no=1 has an empty name\n"
         "  invalid-name: the name of no=2 fills its 96 bytes without an ending zero\n"
         "  invalid-name: file list 3 file 2 (" +
             std::string(32, 'g') + ") fills its 32 bytes without an ending zero\n"},
        {"required images missing",
         [](partition_builder& b) {
             // The linux, atf and dtb images are required. No=1 has just an initramfs and lacks
             // all three; no=2 has two of them and lacks one.
             b.conf(1, "b", "", {{I, at, 4}})
                 .conf(2, "c", "", {{A, at + 512, 3}, {D, at + 1024, 4}});
         },
         "  missing-image: no=1 has no linux image\n"
         "  missing-image: no=1 has no atf image\n"
         "  missing-image: no=1 has no dtb image\n"
         "  missing-image: no=2 has no linux image\n"},
        {"an unknown type letter",
         [](partition_builder& b) {
             // The unknown entry comes first, so the known ones after it must still be found;
             // otherwise missing-image findings would join the list.
             b.conf(1, "b", "", {{'X', at, 4}, {L, at, 4}, {A, at + 512, 3}, {D, at + 1024, 4}});
         },
         "  unknown-type: no=1 image 1 has the unknown type 0x00000058\n",
         "  image 1  ? 0x00000058 00010800-00010804          4 bytes  unknown\n"},
        // The exporter goes by the letter, as the listing does; the other bits are a finding of
        // their own, and the image is not missing.
        {"a splash letter with a high byte set",
         [](partition_builder& b) {
             // 0x100 | S is 0x153. Its low byte is still the splash letter, so the image keeps its
             // type and gets the one finding about the bits above.
             b.conf(0, "a", "",
                    {{L, at, 4}, {A, at + 512, 3}, {D, at + 1024, 4}, {0x100 | S, at, 4}});
         },
         "  type-bits: no=0 image 4 (splash) has the type 0x00000153: bits above its letter are "
         "set\n"},
        {"a kernel type with a high byte set",
         [](partition_builder& b) {
             b.conf(0, "a", "", {{0x01000000 | L, at, 4}, {A, at + 512, 3}, {D, at + 1024, 4}});
         },
         "  type-bits: no=0 image 1 (linux) has the type 0x0100004c: bits above its letter are "
         "set\n",
         "  image 1  L linux      00010800-00010804          4 bytes  unknown\n"},
        {"a name of blanks only, which the compiler trims away",
         [](partition_builder& b) {
             b.conf(0, " \t ", "", {{L, at, 4}, {A, at + 512, 3}, {D, at + 1024, 4}});
         },
         "  invalid-name: the name of no=0 is only blanks\n"},
        {"two images of one type",
         [](partition_builder& b) {
             // Both kernels have the same range, so they count as shared and the repeated type is
             // the only finding.
             b.conf(0, "a", "", {{L, at, 4}, {A, at + 512, 3}, {D, at + 1024, 4}, {L, at, 4}});
         },
         "  duplicate-type: no=0 has 2 linux images\n"},
        {"no magic", [](partition_builder& b) { b.put(0, "BOOTFS::"); },
         "  no-magic: the superblock does not begin with the magic :BOOTFS:\n",
         "  magic      42 4f 4f 54 46 53 3a 3a (wrong: not :BOOTFS:)\n"},
        {"another version", [](partition_builder& b) { b.put(8, std::string("\0\0\0\2", 4)); },
         "  wrong-version: the superblock's version is 2, not 1\n",
         "  version    2 (wrong: not 1)\n"},
        {"a partition shorter than its metadata",
         [](partition_builder& b) { b = partition_builder().truncate(4096); },
         "  short-partition: the partition holds only 4096 of the 67584 bytes of its superblock "
         "and block positions\n"
         "  no-configuration: the partition holds no configuration\n"},
        // What cannot boot by its contents, judged on the payload's first bytes.
        {"empty required images",
         [](partition_builder& b) {
             // Emptiness is a finding for the kernel and the device tree here but not for the
             // initramfs, which is optional. An empty device tree is not reported as the wrong
             // kind as well.
             b.conf(0, "a", "", {{L, at, 0}, {A, at + 512, 3}, {D, at + 1024, 0}, {I, at, 0}});
         },
         "  empty-image: no=0 image 1 (linux) is empty\n"
         "  empty-image: no=0 image 3 (dtb) is empty\n"},
        {"images of the wrong kind",
         [](partition_builder& b) {
             // The entries at offset at are 4 bytes long, so the arm64 magic at byte 56 is outside
             // them and the atf is not taken for a kernel. The rules differ: a device tree must be
             // recognised as one, while a kernel or splash of unknown content passes and is
             // refused here for being a device tree.
             b.conf(
                  0, "a", "",
                  {{L, at + 1024, 4}, {A, at, 4}, {D, at + 512, 3}, {T, at, 4}, {S, at + 1024, 4}})
                 .put(at, std::string(56, 'k') + "ARMd" + std::string(4, 'k'));
         },
         "  wrong-kind: no=0 image 1 (linux) is a flattened device tree\n"
         "  wrong-kind: no=0 image 3 (dtb) is not a flattened device tree\n"
         "  wrong-kind: no=0 image 4 (dtb2) is not a flattened device tree\n"
         "  wrong-kind: no=0 image 5 (splash) is a flattened device tree\n"},
        {"a kernel given as the firmware",
         [](partition_builder& b) {
             // The same bytes as in the case before, but the entries now cover all 64, so the
             // magic counts. What is right for the linux image is wrong for the atf.
             b.conf(0, "a", "", {{L, at, 64}, {A, at, 64}, {D, at + 1024, 4}})
                 .put(at, std::string(56, 'k') + "ARMd" + std::string(4, 'k'));
         },
         "  wrong-kind: no=0 image 2 (atf) is an arm64 kernel Image\n"},
        {"no configuration at all", [](partition_builder& b) { b = partition_builder(at + 1028); },
         "  no-configuration: the partition holds no configuration\n"},
        {"a line feed in a name",
         [](partition_builder& b) {
             // The map shows the line feed as \x0a, so a name cannot break its line in two or pass
             // for another line of the listing.
             b.conf(0, "a\nb", "", {{L, at, 4}, {A, at + 512, 3}, {D, at + 1024, 4}});
         },
         "  line-feed: the name of no=0 contains a line feed\n", "  name       a\\x0ab\n"},
    };
    for (const case_& c : cases) {
        SCOPED_TRACE(c.what);
        // Every case starts from a fresh sound partition, so the spoiling of one does not carry
        // over to the next.
        partition_builder b = sound();
        c.spoil(b);
        b.write(dir / "part.img");
        run_result r = list_file("part.img");
        EXPECT_EQ(r.status, 1);
        std::size_t n =
            static_cast<std::size_t>(std::count(c.findings.begin(), c.findings.end(), '\n'));
        // Comparing the end of the output, heading included, fails on an additional finding as
        // well as on a missing or reordered one.
        EXPECT_TRUE(r.out.ends_with(format("\nfindings: %zu\n", n) + c.findings)) << r.out;
        if (!c.map_line.empty()) {
            // The line feed in front ties the match to the start of a line.
            EXPECT_NE(r.out.find("\n" + c.map_line), std::string::npos) << r.out;
        }
        list_both("part.img", 1);
    }
    // The partition that was left unspoiled must exit 0; otherwise the status of 1 in the cases
    // above would prove nothing.
    partition_builder b = sound();
    b.write(dir / "part.img");
    EXPECT_EQ(list_file("part.img").status, 0);
}

// Text from the partition is bytes: JSON must come out valid whatever they are, and an ordinary
// JSON reader must get every byte back, from the text itself where it is UTF-8 and from its
// _hex companion where it is not.
TEST_F(UnconfList, JsonKeepsEveryByteOfTheTextFields) {
    if (run_command({"python3", "-c", ""}).status != 0) GTEST_SKIP() << "python3 is not installed";
    // The bytes run from 1 to 255. Zero is left out because it ends a text field.
    std::string every_byte;
    for (int c = 1; c < 256; ++c)
        every_byte += static_cast<char>(c);
    // Valid two-byte and four-byte characters are mixed with sequences that UTF-8 forbids: an
    // overlong form (c0 af), a surrogate (ed a0 80), a value above U+10FFFF (f4 90 80 80) and a
    // character cut short (e2 82). The quotes and the backslash need escaping in JSON.
    const std::string name = "caf\xc3\xa9 \xf0\x9f\x98\x80 \xc0\xaf \xed\xa0\x80 \xf4\x90\x80\x80 "
                             "\xe2\x82 \"q\" \\";
    partition_builder b;
    // The fields cover both outcomes: the name of slot 1 is valid UTF-8 and needs no companion,
    // while the lone e9 in slot 2 and the stray continuation bytes 80 bf in slot 3 do. A tab is
    // valid text that JSON has to escape.
    b.device_id("\x01\x1f\x7f\xff")
        .conf(0, name, every_byte, {{L, at, 4}, {A, at, 4}, {D, at, 4}})
        .conf(1, "caf\xc3\xa9", "", {{L, at, 4}, {A, at, 4}, {D, at, 4}})
        .conf(2, "caf\xe9", "", {{L, at, 4}, {A, at, 4}, {D, at, 4}})
        .files(3, {{"tab\there", at, 4}, {"\x80\xbf", at, 4}})
        .put(at, "KERN");
    b.write(dir / "part.img");
    list_both("part.img", 1); // the line feed among every_byte is a finding
    write_file(dir / "part.json", run_unconf({"--list", "--json", "part.img"}, dir.path()).out);
    // Each text member as Python's json reads it: its bytes in hex, and whether it came with
    // a companion.
    const char* script = R"(
import json, sys
doc = json.load(open(sys.argv[1], encoding="utf-8"))
def show(where, obj, member):
    text = obj[member]
    companion = member + "_hex" in obj
    data = bytes.fromhex(obj[member + "_hex"]) if companion else text.encode("utf-8")
    print(where, member, data.hex(), "hex" if companion else "text")
show("superblock", doc["superblock"], "magic")
show("superblock", doc["superblock"], "device_id")
for p in doc["positions"]:
    for member in ("name", "bootargs"):
        if member in p: show(p["slot"], p, member)
    for f in p.get("files", []): show(p["slot"], f, "name")
)";
    run_result py = run_command({"python3", "-c", script, (dir / "part.json").string()});
    ASSERT_EQ(py.status, 0) << py.err;
    // Iterating as unsigned char matters: where char is signed, e9 would be widened and printed as
    // ffffffe9.
    auto hex = [](std::string_view bytes) {
        std::string out;
        for (unsigned char c : bytes)
            out += format("%02x", c);
        return out;
    };
    // An empty bootargs is still a member with no bytes, hence the two spaces before "text".
    // Whether each field came as text or as hex is part of the comparison, so a needless companion
    // fails as well.
    EXPECT_EQ(py.out, "superblock magic " + hex(":BOOTFS:") + " text\n" + "superblock device_id " +
                          hex("\x01\x1f\x7f\xff") + " hex\n" + "0 name " + hex(name) + " hex\n" +
                          "0 bootargs " + hex(every_byte) + " hex\n" + "1 name " +
                          hex("caf\xc3\xa9") + " text\n" + "1 bootargs  text\n" + "2 name " +
                          hex("caf\xe9") + " hex\n" + "2 bootargs  text\n" + "3 name " +
                          hex("tab\there") + " text\n" + "3 name " + hex("\x80\xbf") + " hex\n");
}

TEST_F(UnconfList, BlockDeviceIsSizedByTheKernel) {
    // 67584 + 8192 is a whole number of 512-byte sectors, so the loop device has exactly the size
    // of the file behind it.
    partition_builder b(at + 8192);
    b.conf(0, "a", "", {{L, at, 4}, {A, at, 4}, {D, at + 512, 4}})
        .put(at, "KERN")
        .put(at + 512, "\xd0\x0d\xfe\xed");
    b.write(dir / "card.img");
    loop_device loop(dir / "card.img");
    if (loop.device().empty()) GTEST_SKIP() << "no loop device here (needs root and loop support)";
    run_result r = run_unconf({"--list", "--json", loop.device()}, dir.path());
    EXPECT_EQ(r.status, 0) << r.out;
    json doc = json_reader::parse(r.out);
    // A block device's node reports a file size of zero, so this number can only have come from
    // asking for the size of the device itself.
    EXPECT_EQ(doc["partition_size"].integer(), at + 8192);
    // The last payload ends 512 + 4 = 516 bytes into the data space, and the rest of the 8192 is
    // free.
    EXPECT_EQ(doc["free_bytes"].integer(), 8192u - 516u);
}

// The listing is all that --list does: one that standard output did not take is a failure,
// said on standard error, however sound the partition.
TEST_F(UnconfList, ListingThatCannotBeWrittenExitsOne) {
    if (testing_arm64()) GTEST_SKIP() << "the shell starts the host build";
    partition_builder b(at + 1024);
    b.conf(0, "a", "", {{L, at, 4}, {A, at, 4}, {D, at + 512, 4}})
        .put(at, "KERN")
        .put(at + 512, "\xd0\x0d\xfe\xed");
    b.write(dir / "part.img");
    // The same listing succeeds when its output is taken, so the status of 1 below comes from the
    // failed write and not from a finding.
    ASSERT_EQ(list_file("part.img").status, 0);
    struct case_ {
        const char* command; // run by sh with the program as $0
        output out;
        int errnum;
    };
    // /dev/full refuses writes for lack of space, >&- starts the program with standard output
    // closed, and the last case writes to a pipe that is closed at the other end. There the
    // program has to return 1 with a message and not be ended by SIGPIPE. With exec the program
    // replaces the shell, so the status is its own.
    const case_ cases[] = {
        {"exec \"$0\" --list part.img >/dev/full", output::captured, ENOSPC},
        {"exec \"$0\" -l --json part.img >/dev/full", output::captured, ENOSPC},
        {"exec \"$0\" --list part.img >&-", output::captured, EBADF},
        {"exec \"$0\" --list --json part.img", output::closed_pipe, EPIPE},
    };
    for (const case_& c : cases) {
        SCOPED_TRACE(c.command);
        run_result r =
            run_command({"sh", "-c", c.command, KELVO_DEFAULT_UNCONF}, dir.path(), {}, c.out);
        EXPECT_EQ(r.status, 1);
        // The message is the same in both forms, with the system's own text for the error, so the
        // cause is not lost even if it appears when buffered output is flushed.
        EXPECT_EQ(r.err,
                  "kelvo-unconf: the report could not be written: " + error_text(c.errnum) + "\n");
    }
}

TEST_F(UnconfList, WrongUseIsRefusedAndNothingIsCreated) {
    // A partition is there for the cases that name part.img, so that they are refused for their
    // arguments and not because the file is missing.
    partition_builder().write(dir / "part.img");
    // A FIFO without a writer must not hold either form of the run. It lies outside the
    // directory compared below, which would have to read it.
    scratch_dir elsewhere;
    const std::string fifo = (elsewhere / "fifo").string();
    ASSERT_EQ(mkfifo(fifo.c_str(), 0644), 0);
    const std::string usage = "Usage: kelvo-unconf <conf-dir> <blk-dev>\n"
                              "       kelvo-unconf --list [--json] <blk-dev>\n\n"
                              "Example: kelvo-unconf boot-export /dev/mmcblk0p1\n";
    struct case_ {
        std::vector<std::string> args;
        std::string out, err;
    };
    // Errors that begin with ERROR: are expected on standard output, the one for the missing file
    // on standard error. In the last case the export form is given the FIFO, where seeking fails
    // with ESPIPE.
    const case_ cases[] = {
        {{"--json", "part.img"}, "ERROR: --json needs --list\n" + usage, ""},
        {{"--json", "out", "part.img"}, "ERROR: --json needs --list\n" + usage, ""},
        {{"--list"}, "ERROR: --list takes one <blk-dev>\n" + usage, ""},
        {{"-l", "out", "part.img"}, "ERROR: --list takes one <blk-dev>\n" + usage, ""},
        {{"--list", "missing.img"}, "", sys_error("can't open block device for reading\n", ENOENT)},
        {{"--list", "/dev/null"},
         "ERROR: /dev/null is neither a block device nor a regular file\n",
         ""},
        {{"--list", fifo},
         "ERROR: " + fifo + " is neither a block device nor a regular file\n",
         ""},
        {{"out", fifo}, "ERROR: failed reading bootfs!!! " + error_text(ESPIPE) + "\n", ""},
    };
    for (const case_& c : cases) {
        SCOPED_TRACE(c.args[0] + " " + c.args.back());
        // The record is taken anew for each case. It would show a directory "out" that was created
        // before the arguments or the device were found wanting.
        auto before = tree(dir.path());
        run_result r = run_unconf(c.args, dir.path());
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.out, c.out);
        EXPECT_EQ(r.err, c.err);
        EXPECT_EQ(tree(dir.path()), before);
    }
}

} // namespace
} // namespace kt
