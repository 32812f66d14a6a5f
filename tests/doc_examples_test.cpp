// Every example of the README and the manual pages runs as printed and shows what the docs say
// it shows, on the host build, with loop devices where the docs name a card's devices and scratch
// paths where they name the reader's own. The table below says how each example runs;
// an example that it does not know fails, so that one added later is made to run too.

#include "harness.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <ostream>
#include <regex>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

namespace kt {
namespace {

const fs::path source_dir = KELVO_SOURCE_DIR;

// ---- How each example runs

enum class how {
    run,       // runs with sh -c as printed, but for its substitutions
    status,    // `echo $?`: what it shows is the status of the command before it
    not_run,   // a command that is not run here, for the reason in why
    output,    // the whole block is what run prints
    boot_conf, // the whole block is a boot.conf: written with the files it names and compiled
    text,      // the whole block is no command; why says where it is tested
};

// How the lines that the doc shows after a command, or the block of an output, match what it
// prints: all of it, its last lines or any run of its lines. A shown "..." stands for any
// number of lines in each case.
enum class shown { none, whole, tail, part };

// A name in the docs and what stands for it here. Placeholders in braces: {card}, a loop device
// over a scratch file of 4 MiB; {disk}, one of 32 MiB for a whole card; {conf}, a copy of
// examples/demo; {tmp}, an empty directory in place of /tmp; {new}, a directory whose Image is
// a new kernel for the demo.
struct sub {
    const char* from;
    const char* to;
};

struct example {
    const char* text; // exactly as the doc prints it, its prompt included; the key
    how kind = how::run;
    std::vector<sub> subs = {};
    int status = 0;             // the exit status that the text around the example gives
    shown output = shown::none; // how the doc's output for it matches
    const char* before = "";    // sets the scene the text assumes, run first
    const char* run = "";       // what runs instead of the text (how::run, why says why), or
                                // the command whose output the block is (how::output)
    const char* out_has = "";   // what its output must hold, where the doc shows none
    std::vector<const char*> needs = {}; // tools beyond the shell that it runs
    const char* why = "";
};

struct block {
    const char* name; // the test's name
    const char* doc;  // relative to the source tree
    std::vector<example> examples;
};

constexpr sub card{"/dev/mmcblk1p1", "{card}"};
constexpr sub sdb1{"/dev/sdb1", "{card}"};
constexpr sub whole_card{"/dev/mmcblk0", "{disk}"};
constexpr sub path_to_conf{"/path/to/conf", "{conf}"};
constexpr sub boot_conf{"/boot/conf", "{conf}"};
constexpr sub path_to_new{"/path/to/new", "{new}"};
constexpr sub tmp{"/tmp/", "{tmp}/"};

// Scenes an example assumes the card in.
const char* const holds_demo = "kelvo-conf {conf} {card} >/dev/null";
const char* const new_fat_card = "mkfs.vfat {card} >/dev/null";
const char* const kernel_upgraded =
    "kelvo-conf {conf} {card} >/dev/null && cp {new}/Image {conf}/Image";

const char* const installs = "installs packages on the machine, which the build running this "
                             "test has already";
const char* const the_build = "the build itself, which runs this test";
const char* const machine_settings =
    "acts on the machine's /etc/default/kelvo-boot and card; BootUpdate.* runs it with settings "
    "and a card of its own";

const std::vector<block>& table() {
    static const std::vector<block> blocks = {
        {"readme_packages",
         "README.md",
         {
             {.text = "apt-get update", .kind = how::not_run, .why = installs},
             {.text =
                  "apt-get install cmake make g++ pkg-config libgtest-dev libblkid-dev nettle-dev",
              .kind = how::not_run,
              .why = installs},
             {.text = "dpkg --add-architecture arm64 && apt-get update           # optional: the "
                      "arm64 build,",
              .kind = how::not_run,
              .why = installs},
             {.text = "apt-get install g++-aarch64-linux-gnu qemu-user-static    # its tools",
              .kind = how::not_run,
              .why = installs},
             {.text = "apt-get install libblkid-dev:arm64 nettle-dev:arm64       # and its static "
                      "libraries",
              .kind = how::not_run,
              .why = installs},
             {.text = "apt-get install mandoc dpkg-dev lintian                   # optional: "
                      "pages and packages",
              .kind = how::not_run,
              .why = installs},
             {.text = "apt-get install genimage bmap-tools e2fsprogs             # optional: "
                      "whole-card images",
              .kind = how::not_run,
              .why = installs},
             {.text = "apt-get install dosfstools fdisk fusefat python3          # optional: "
                      "more test fixtures",
              .kind = how::not_run,
              .why = installs},
             {.text = "apt-get install ninja-build                               # optional: "
                      "the depfile test",
              .kind = how::not_run,
              .why = installs},
         }},
        {"readme_make",
         "README.md",
         {
             {.text = "make demo     # build, compile examples/demo into build/demo.img and print "
                      "its map",
              .kind = how::not_run,
              .why = the_build},
             {.text = "make check    # build and run the whole test suite",
              .kind = how::not_run,
              .why = the_build},
         }},
        {"readme_make_arm64",
         "README.md",
         {
             {.text = "make arm64    # build/arm64/kelvo-conf and build/arm64/kelvo-unconf",
              .kind = how::not_run,
              .why = the_build},
         }},
        {"readme_boot_conf",
         "README.md",
         {
             {.text = "# A comment is a line that starts with '#'; blank lines are ignored.",
              .kind = how::text,
              .why = "a boot.conf: ReadmeExample.CompilesAsPrinted compiles it"},
         }},
        {"readme_listing",
         "README.md",
         {
             {.text = "$ kelvo-unconf --list build/demo.img", .output = shown::whole},
         }},
        {"readme_listing_cut",
         "README.md",
         {
             {.text = "findings: 1",
              .kind = how::output,
              .status = 1,
              .output = shown::tail,
              .run = "cp build/demo.img cut.img && truncate -s 102900 cut.img && "
                     "kelvo-unconf --list cut.img",
              .needs = {"truncate"},
              .why = "the end of the listing of the demo image cut to 102900 bytes"},
         }},
        {"readme_listing_script",
         "README.md",
         {
             {.text = "kelvo-unconf -l /dev/mmcblk1p1 >/dev/null || echo \"not a sound boot "
                      "partition\"",
              .subs = {card},
              .out_has = "not a sound boot partition\n",
              .why = "a blank card has no magic: the listing fails and the echo runs"},
         }},
        {"readme_listing_json",
         "README.md",
         {
             {.text = "$ kelvo-unconf --list --json build/demo.img", .output = shown::whole},
         }},
        {"readme_write_card",
         "README.md",
         {
             {.text = "lsblk -o NAME,SIZE,TYPE,MOUNTPOINTS,LABEL", .needs = {"lsblk"}},
             {.text = "umount /dev/mmcblk1p1                       # if it is mounted: a mounted "
                      "device is refused",
              .run = "true",
              .why = "the loop device is never mounted, so umount would fail saying so"},
             {.text = "kelvo-conf /path/to/conf /dev/mmcblk1p1", .subs = {path_to_conf, card}},
         }},
        {"readme_first_write",
         "README.md",
         {
             {.text = "kelvo-conf --force /path/to/conf /dev/mmcblk1p1",
              .subs = {path_to_conf, card},
              .before = new_fat_card,
              .needs = {"mkfs.vfat"}},
         }},
        {"readme_image_then_dd",
         "README.md",
         {
             {.text = "kelvo-conf /path/to/conf boot.img", .subs = {path_to_conf}},
             {.text = "dd if=boot.img of=/dev/mmcblk1p1 bs=1M conv=fsync",
              .subs = {card},
              .needs = {"dd"}},
         }},
        {"readme_card_image",
         "README.md",
         {
             {.text = "examples/card/build.sh build/card           # build/card/card.img, and "
                      "boot.txt: the report",
              .needs = {"bash", "genimage", "mke2fs"}},
             {.text = "bmaptool create -o build/card/card.bmap build/card/card.img",
              .needs = {"bmaptool"}},
             {.text = "bmaptool copy --bmap build/card/card.bmap build/card/card.img /dev/mmcblk0",
              .subs = {whole_card},
              .needs = {"bmaptool"}},
         }},
        {"readme_update_in_place",
         "README.md",
         {
             {.text = "kelvo-conf --check /boot/conf /dev/mmcblk1p1    # exit 1 and what differs, "
                      "or 0",
              .subs = {boot_conf, card},
              .status = 1,
              .before = kernel_upgraded,
              .out_has = "no=0: linux differs ("},
             {.text = "kelvo-conf --update /boot/conf /dev/mmcblk1p1   # writes only what changed",
              .subs = {boot_conf, card},
              .out_has = "\nUpdated in place: "},
         }},
        {"readme_rebuild_after_kernel_update",
         "README.md",
         {
             {.text = "kelvo-unconf /tmp/boot /dev/mmcblk1p1       # /tmp/boot must not exist yet",
              .subs = {tmp, card},
              .before = holds_demo},
             {.text = "grep -n 'linux' /tmp/boot/boot.conf         # which file each slot boots",
              .subs = {tmp},
              .out_has = "linux-0.img\n",
              .needs = {"grep"}},
             {.text = "cp /path/to/new/Image /tmp/boot/linux-0.img # the file that grep names",
              .subs = {path_to_new, tmp}},
             {.text = "kelvo-conf --check /tmp/boot /dev/mmcblk1p1 # what the update changes, then",
              .subs = {tmp, card},
              .status = 1,
              .out_has = "no=0: linux differs ("},
             {.text = "kelvo-conf --update --verify /tmp/boot /dev/mmcblk1p1",
              .subs = {tmp, card},
              .out_has = "\nUpdated in place: "},
         }},
        {"readme_boot_update_settings",
         "README.md",
         {
             {.text = "KELVO_BOOT_DEVICE=PARTLABEL=boot",
              .kind = how::text,
              .why = "settings of a board, not a command; BootUpdate.* runs kelvo-boot-update "
                     "with settings of each kind"},
         }},
        {"readme_boot_update",
         "README.md",
         {
             {.text = "kelvo-boot-update --print           # the boot.conf it would write",
              .kind = how::not_run,
              .why = machine_settings},
             {.text = "kelvo-boot-update --install --force # the first write, over the FAT of a "
                      "new card",
              .kind = how::not_run,
              .why = machine_settings},
             {.text = "kelvo-boot-update --check           # 0 up to date, 1 it differs, 2 an "
                      "error",
              .kind = how::not_run,
              .why = machine_settings},
         }},
        {"readme_inspect",
         "README.md",
         {
             {.text = "kelvo-unconf --list /dev/sdb1               # findings: none, and exit "
                      "status 0, if sound",
              .subs = {sdb1},
              .before = holds_demo,
              .out_has = "\nfindings: none\n"},
             {.text = "kelvo-unconf /tmp/inspect /dev/sdb1", .subs = {tmp, sdb1}},
             {.text = "cat /tmp/inspect/boot.conf",
              .subs = {tmp},
              .out_has = "device_id = kelvo-demo-board\n"},
             {.text = "ls -l /tmp/inspect /tmp/inspect/files /tmp/inspect/splash",
              .subs = {tmp},
              .out_has = "splash-0.img\n"},
         }},
        {"readme_report",
         "README.md",
         {
             {.text = "Data space:",
              .kind = how::output,
              .subs = {boot_conf},
              .output = shown::whole,
              .run = "kelvo-conf /boot/conf boot.img",
              .why = "the report of examples/demo in /boot/conf"},
         }},
        {"readme_script",
         "README.md",
         {
             {.text = "if ! kelvo-conf conf /dev/mmcblk1p1 >report.txt; then\n"
                      "    cat report.txt; exit 1\n"
                      "fi",
              .subs = {card}},
         }},
        {"readme_install",
         "README.md",
         {
             {.text = "make install PREFIX=/usr DESTDIR=/tmp/stage  # programs, pages, README, "
                      "layout, example",
              .kind = how::not_run,
              .why = "the build's install step; packaging/install-tree runs it"},
             {.text = "make deb                                     # "
                      "build/deb/kelvo-{conf,boot}_VERSION_*.deb",
              .kind = how::not_run,
              .why = "packs the build; CI runs it, with its own checks"},
         }},

        {"conf_page_report_line",
         "man/kelvo-conf.1",
         {
             {.text = "    00010800-00016800: /boot/conf/Image (size 24 KiB)",
              .kind = how::output,
              .subs = {boot_conf},
              .output = shown::part,
              .run = "kelvo-conf /boot/conf boot.img",
              .why = "a line of the report of examples/demo in /boot/conf"},
         }},
        {"conf_page_write",
         "man/kelvo-conf.1",
         {
             {.text = "# kelvo-conf /boot/conf /dev/mmcblk1p1", .subs = {boot_conf, card}},
         }},
        {"conf_page_first_write",
         "man/kelvo-conf.1",
         {
             {.text = "# kelvo-conf --force /boot/conf /dev/mmcblk1p1",
              .subs = {boot_conf, card},
              .before = new_fat_card,
              .needs = {"mkfs.vfat"}},
         }},
        {"conf_page_update_and_check",
         "man/kelvo-conf.1",
         {
             {.text = "# kelvo-conf --update /boot/conf /dev/mmcblk1p1",
              .subs = {boot_conf, card},
              .before = kernel_upgraded,
              .out_has = "\nUpdated in place: "},
             {.text = "# kelvo-conf --check /boot/conf /dev/mmcblk1p1",
              .subs = {boot_conf, card},
              .out_has = " is up to date\n"},
         }},
        {"conf_page_strict",
         "man/kelvo-conf.1",
         {
             {.text = "$ kelvo-conf --strict /boot/conf boot.img", .subs = {boot_conf}},
         }},
        {"conf_page_image",
         "man/kelvo-conf.1",
         {
             {.text = "$ kelvo-conf /boot/conf boot.img",
              .subs = {boot_conf},
              .out_has = "\nTotal filesystem size 101 KiB\n"},
         }},
        {"conf_page_dry_run",
         "man/kelvo-conf.1",
         {
             {.text = "$ kelvo-conf /boot/conf /dev/null",
              .subs = {boot_conf},
              .out_has = "\nTotal filesystem size 101 KiB\n"},
         }},
        {"conf_page_verify",
         "man/kelvo-conf.1",
         {
             {.text = "# kelvo-conf --verify /boot/conf /dev/mmcblk1p1",
              .subs = {boot_conf, card},
              .out_has = "\nVerified "},
         }},

        {"unconf_page_listing",
         "man/kelvo-unconf.1",
         {
             {.text = "$ kelvo-unconf --list build/demo.img", .output = shown::whole},
             {.text = "$ echo $?", .kind = how::status},
         }},
        {"unconf_page_cut_json",
         "man/kelvo-unconf.1",
         {
             {.text = "$ cp build/demo.img cut.img"},
             {.text = "$ truncate -s 100000 cut.img", .needs = {"truncate"}},
             {.text = "$ kelvo-unconf --list --json cut.img", .status = 1, .output = shown::whole},
             {.text = "$ echo $?", .kind = how::status},
         }},
        {"unconf_page_inspect",
         "man/kelvo-unconf.1",
         {
             {.text = "$ kelvo-unconf /tmp/inspect boot.img",
              .subs = {tmp},
              .before = "kelvo-conf {conf} boot.img >/dev/null",
              .why = "boot.img: the demo compiled"},
             {.text = "$ cat /tmp/inspect/boot.conf",
              .subs = {tmp},
              .out_has = "device_id = kelvo-demo-board\n"},
         }},
        {"unconf_page_new_kernel",
         "man/kelvo-unconf.1",
         {
             {.text = "# kelvo-unconf /tmp/boot /dev/mmcblk1p1",
              .subs = {tmp, card},
              .before = holds_demo},
             {.text = "# cp Image /tmp/boot/linux-0.img",
              .subs = {tmp},
              .before = "cp {new}/Image Image",
              .why = "Image: a new kernel in the current directory"},
             {.text = "# kelvo-conf --update /tmp/boot /dev/mmcblk1p1",
              .subs = {tmp, card},
              .out_has = "\nUpdated in place: "},
         }},

        {"boot_update_page_settings",
         "man/kelvo-boot-update.8",
         {
             {.text = "KELVO_BOOT_DEVICE=PARTLABEL=boot",
              .kind = how::text,
              .why = "settings of a board, not a command; BootUpdate.* runs kelvo-boot-update "
                     "with settings of each kind"},
         }},
        {"boot_update_page_commands",
         "man/kelvo-boot-update.8",
         {
             {.text = "# kelvo-boot-update --print", .kind = how::not_run, .why = machine_settings},
             {.text = "# kelvo-boot-update --install --force",
              .kind = how::not_run,
              .why = machine_settings},
             {.text = "# kelvo-boot-update --check", .kind = how::not_run, .why = machine_settings},
         }},

        {"boot_conf_page_example",
         "man/kelvo-boot.conf.5",
         {
             {.text = "# Boot configurations of the example board.", .kind = how::boot_conf},
         }},
    };
    return blocks;
}

bool whole_block(how kind) {
    return kind == how::output || kind == how::boot_conf || kind == how::text;
}

// ---- The docs' examples

bool blank(std::string_view line) {
    return line.find_first_not_of(" \t") == std::string_view::npos;
}

std::string_view trim_left(std::string_view s) {
    std::size_t from = s.find_first_not_of(' ');
    return from == std::string_view::npos ? std::string_view() : s.substr(from);
}

std::vector<std::string> split_lines(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);)
        lines.push_back(line);
    return lines;
}

std::string joined(const std::vector<std::string>& lines) {
    std::string text;
    for (const std::string& line : lines)
        text += line + "\n";
    return text;
}

struct doc_block {
    std::string doc;
    std::size_t line = 0; // of its first line, from 1
    std::vector<std::string> lines;
};

std::size_t indent_of(const std::string& line) {
    return line.find_first_not_of(' ');
}

// The code blocks of a Markdown file: runs of lines indented by four blanks or more after a blank
// line, blank lines among them included, without their common indent; and fenced blocks.
std::vector<doc_block> markdown_blocks(const std::string& doc, const std::string& text) {
    std::vector<std::string> lines = split_lines(text);
    std::vector<doc_block> blocks;
    bool after_blank = true;
    for (std::size_t i = 0; i < lines.size(); ++i) {
        if (lines[i].starts_with("```")) {
            doc_block b{doc, i + 2, {}};
            for (++i; i < lines.size() && !lines[i].starts_with("```"); ++i)
                b.lines.push_back(lines[i]);
            blocks.push_back(b);
            after_blank = false;
            continue;
        }
        if (after_blank && !blank(lines[i]) && indent_of(lines[i]) >= 4) {
            doc_block b{doc, i + 1, {}};
            std::size_t j = i;
            for (; j < lines.size() && (blank(lines[j]) || indent_of(lines[j]) >= 4); ++j)
                b.lines.push_back(lines[j]);
            while (blank(b.lines.back()))
                b.lines.pop_back();
            std::size_t common = std::string::npos;
            for (const std::string& line : b.lines)
                if (!blank(line)) common = std::min(common, indent_of(line));
            for (std::string& line : b.lines)
                line = blank(line) ? "" : line.substr(common);
            blocks.push_back(b);
            i = j - 1;
            after_blank = false;
            continue;
        }
        after_blank = blank(lines[i]);
    }
    return blocks;
}

// The text of a line of a page, as it is shown: the few escapes that examples use.
std::string unescaped(const std::string& line, const std::string& where) {
    static const std::pair<const char*, const char*> escapes[] = {
        {"\\&", ""}, {"\\e", "\\"}, {"\\-", "-"}, {"\\(dq", "\""}};
    std::string out;
    for (std::size_t i = 0; i < line.size();) {
        if (line[i] != '\\') {
            out += line[i++];
            continue;
        }
        bool known = false;
        for (const auto& [escape, shows] : escapes)
            if (line.compare(i, std::strlen(escape), escape) == 0) {
                out += shows;
                i += std::strlen(escape);
                known = true;
                break;
            }
        if (!known)
            throw std::runtime_error(where + ": an escape this test does not know: " + line);
    }
    return out;
}

// The displays of a manual page: each run of .Dl or .D1 lines, and each .Bd -literal block.
std::vector<doc_block> page_blocks(const std::string& doc, const std::string& text) {
    std::vector<std::string> lines = split_lines(text);
    std::vector<doc_block> blocks;
    auto where = [&](std::size_t i) { return doc + ":" + std::to_string(i + 1); };
    for (std::size_t i = 0; i < lines.size(); ++i) {
        auto display = [&](std::size_t at) {
            return lines[at].starts_with(".Dl ") || lines[at].starts_with(".D1 ");
        };
        if (display(i)) {
            doc_block b{doc, i + 1, {}};
            for (; i < lines.size() && display(i); ++i)
                b.lines.push_back(unescaped(lines[i].substr(4), where(i)));
            blocks.push_back(b);
            --i;
        } else if (lines[i].starts_with(".Bd -literal")) {
            doc_block b{doc, i + 2, {}};
            for (++i; i < lines.size() && lines[i] != ".Ed"; ++i) {
                if (lines[i].starts_with("."))
                    throw std::runtime_error(where(i) + ": a request inside a literal display");
                b.lines.push_back(unescaped(lines[i], where(i)));
            }
            blocks.push_back(b);
        }
    }
    return blocks;
}

// The README and every page in man/.
std::vector<std::string> docs() {
    std::vector<std::string> names{"README.md"};
    std::vector<std::string> pages;
    for (const fs::directory_entry& e : fs::directory_iterator(source_dir / "man"))
        if (std::regex_match(e.path().filename().string(), std::regex(R"(.+\.[1-9])")))
            pages.push_back("man/" + e.path().filename().string());
    std::sort(pages.begin(), pages.end());
    names.insert(names.end(), pages.begin(), pages.end());
    return names;
}

// Each block that holds anything.
std::vector<doc_block> blocks_of(const std::string& doc) {
    std::string text = read_file(source_dir / doc);
    std::vector<doc_block> blocks =
        doc.ends_with(".md") ? markdown_blocks(doc, text) : page_blocks(doc, text);
    std::erase_if(blocks, [](const doc_block& b) {
        return std::all_of(b.lines.begin(), b.lines.end(),
                           [](const std::string& l) { return blank(l); });
    });
    for (doc_block& b : blocks)
        while (blank(b.lines.front()))
            b.lines.erase(b.lines.begin());
    return blocks;
}

std::string first_line(const char* text) {
    std::string s = text;
    return s.substr(0, s.find('\n'));
}

// An example as the doc shows it: its entry in the table, and the lines shown as its output
// (or the whole block, for an entry that takes it).
struct step {
    const example* e;
    std::vector<std::string> shown;
};

// Pairs the lines of a block with the entries of the table's block; throws at a line that the
// table does not know there.
std::vector<step> walk(const doc_block& d, const block& b) {
    const std::string where = d.doc + ":" + std::to_string(d.line);
    const std::vector<std::string>& lines = d.lines;
    std::vector<step> steps;
    std::size_t at = 0;
    for (std::size_t k = 0; k < b.examples.size(); ++k) {
        const example& e = b.examples[k];
        if (whole_block(e.kind)) {
            if (b.examples.size() != 1)
                throw std::runtime_error(where + ": a block of output or text has one entry");
            if (lines.front() != e.text)
                throw std::runtime_error(where + ": the block begins \"" + lines.front() +
                                         "\" where the table has \"" + e.text + "\"");
            return {{&e, lines}};
        }
        while (at < lines.size() && blank(lines[at]))
            ++at;
        for (const std::string& key : split_lines(e.text)) {
            if (at >= lines.size() || lines[at] != key)
                throw std::runtime_error(where + ": the doc has \"" +
                                         (at < lines.size() ? lines[at] : "") +
                                         "\" where the table has \"" + key + "\"");
            ++at;
        }
        step s{&e, {}};
        if (e.output != shown::none || e.kind == how::status) {
            const std::string next =
                k + 1 < b.examples.size() ? first_line(b.examples[k + 1].text) : "";
            while (at < lines.size() && (next.empty() || lines[at] != next))
                s.shown.push_back(lines[at++]);
            while (!s.shown.empty() && blank(s.shown.back()))
                s.shown.pop_back();
        }
        steps.push_back(s);
    }
    while (at < lines.size() && blank(lines[at]))
        ++at;
    if (at < lines.size())
        throw std::runtime_error(where + ": the doc goes on with \"" + lines[at] +
                                 "\", which the table does not know");
    return steps;
}

// The docs' blocks beside the table's, in order; what does not pair up is an error.
struct pairing {
    std::vector<doc_block> blocks;
    std::vector<std::pair<std::size_t, const block*>> pairs; // index into blocks
    std::vector<std::string> errors;
};

pairing pair_up() {
    pairing p;
    const std::vector<std::string> names = docs();
    for (const std::string& doc : names) {
        std::vector<const block*> mine;
        for (const block& b : table())
            if (b.doc == doc) mine.push_back(&b);
        std::size_t next = 0;
        for (doc_block& d : blocks_of(doc)) {
            std::size_t found = next;
            while (found < mine.size() &&
                   d.lines.front() != first_line(mine[found]->examples[0].text))
                ++found;
            if (found < mine.size()) {
                for (; next < found; ++next)
                    p.errors.push_back(std::string("the table's ") + mine[next]->name +
                                       " is not in " + doc + " where the table has it");
                p.pairs.push_back({p.blocks.size(), mine[next++]});
            } else {
                p.errors.push_back(doc + ":" + std::to_string(d.line) +
                                   ": an example that the table does not know:\n" +
                                   joined(d.lines));
            }
            p.blocks.push_back(std::move(d));
        }
        for (; next < mine.size(); ++next)
            p.errors.push_back(std::string("the table's ") + mine[next]->name + " is not in " +
                               doc + " where the table has it");
    }
    for (const block& b : table())
        if (std::find(names.begin(), names.end(), b.doc) == names.end())
            p.errors.push_back(std::string("the table's ") + b.name + " names no doc: " + b.doc);
    return p;
}

// ---- Shown output against the real one

bool is_skip(const std::string& line) {
    return trimmed(line) == "...";
}

// How many shown lines from at the output line takes: one where they are equal, more where the
// doc wraps it at a blank onto indented lines, as pages do; none where they differ.
std::size_t takes(const std::vector<std::string>& shown, std::size_t at, std::string_view out) {
    std::string_view want = shown[at], have = out;
    for (std::size_t n = 1;; ++n) {
        if (want == have) return n;
        if (blank(want) || is_skip(shown[at + n - 1]) || !have.starts_with(want) ||
            have.size() == want.size() || have[want.size()] != ' ')
            return 0;
        if (at + n >= shown.size() || !shown[at + n].starts_with(" ") || is_skip(shown[at + n]))
            return 0;
        have = trim_left(have.substr(want.size()));
        want = trim_left(shown[at + n]);
    }
}

bool fits(std::vector<std::string> want, const std::string& out, shown how_much) {
    if (how_much == shown::tail || how_much == shown::part) want.insert(want.begin(), "...");
    if (how_much == shown::part) want.push_back("...");
    // A code block cannot end in blank lines, so the output's last ones are not compared.
    std::vector<std::string> have = split_lines(out);
    while (!have.empty() && blank(have.back()))
        have.pop_back();
    std::set<std::pair<std::size_t, std::size_t>> failed;
    auto match = [&](auto& self, std::size_t wi, std::size_t hi) -> bool {
        if (wi == want.size()) return hi == have.size();
        if (!failed.insert({wi, hi}).second) return false;
        if (is_skip(want[wi])) {
            for (std::size_t h = hi; h <= have.size(); ++h)
                if (self(self, wi + 1, h)) return true;
            return false;
        }
        if (hi == have.size()) return false;
        std::size_t n = takes(want, wi, have[hi]);
        return n > 0 && self(self, wi + n, hi + 1);
    };
    return match(match, 0, 0);
}

// ---- The scene the examples run in

// A path as one shell word.
std::string shell_word(const std::string& s) {
    if (!s.empty() && s.find_first_not_of("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ"
                                          "0123456789/._-+") == std::string::npos)
        return s;
    std::string quoted = "'";
    for (char c : s)
        quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return quoted + "'";
}

// A tree as `make` and `make demo` leave it, with the host build first on PATH: build/host holds
// links to its programs, build/demo.img the compiled demo, examples/ a copy of the examples;
// and what the placeholders name.
class scene {
  public:
    scene() {
        fs::create_directories(dir / "build/host");
        fs::create_symlink(KELVO_DEFAULT_CONF, dir / "build/host/kelvo-conf");
        fs::create_symlink(KELVO_DEFAULT_UNCONF, dir / "build/host/kelvo-unconf");
        fs::copy(source_dir / "examples", dir / "examples",
                 fs::copy_options::recursive | fs::copy_options::copy_symlinks);
        fs::copy(source_dir / "examples/demo", dir / "conf",
                 fs::copy_options::recursive | fs::copy_options::copy_symlinks);
        fs::create_directories(dir / "tmp");
        // A new kernel: the demo's with its header kept, so it is still an arm64 Image.
        fs::create_directories(dir / "new");
        std::string kernel = read_file(source_dir / "examples/demo/Image");
        kernel.replace(4096, kernel.size() - 4096, pattern(kernel.size() - 4096, 9));
        write_file(dir / "new/Image", kernel);
    }

    const fs::path& path() const { return dir.path(); }

    run_result sh(const std::string& command) {
        const char* path = std::getenv("PATH");
        // build.sh takes KELVO_CONF first; the examples mean the build on PATH.
        return run_command({"sh", "-c", command}, dir.path(),
                           {"PATH=" + (dir / "build/host").string() + ":" + (path ? path : ""),
                            "KELVO_CONF=", "KELVO_UNCONF="});
    }

    // Sets up the loop devices that a text's placeholders name; why none could be, or "".
    std::string devices_for(const std::string& text) {
        for (auto [name, size, device] :
             {std::tuple("{card}", 4u << 20, &card), std::tuple("{disk}", 32u << 20, &disk)}) {
            if (text.find(name) == std::string::npos || *device) continue;
            fs::path backing = dir / (std::string(name).substr(1, 4) + ".img");
            write_file(backing, "");
            fs::resize_file(backing, size);
            *device = std::make_unique<loop_device>(backing);
            if ((*device)->device().empty())
                return "no loop device here (needs root and loop support)";
        }
        return "";
    }

    // A table text with its placeholders filled in, as shell words or as the programs print them.
    std::string expand(const std::string& text, bool for_shell) const {
        std::string out;
        for (std::size_t at = 0; at < text.size();) {
            if (text[at] != '{') {
                out += text[at++];
                continue;
            }
            std::size_t end = text.find('}', at);
            std::string name = text.substr(at, end == std::string::npos ? end : end + 1 - at);
            std::string value;
            if (name == "{card}" && card)
                value = card->device();
            else if (name == "{disk}" && disk)
                value = disk->device();
            else if (name == "{conf}" || name == "{tmp}" || name == "{new}")
                value = (dir / name.substr(1, name.size() - 2)).string();
            else
                throw std::runtime_error("no value for " + name + " in " + text);
            out += for_shell ? shell_word(value) : value;
            at += name.size();
        }
        return out;
    }

    // A doc's text with the example's names replaced, all at once so that no replacement is
    // replaced again.
    std::string substituted(const std::string& text, const std::vector<sub>& subs,
                            bool for_shell) const {
        std::string out;
        for (std::size_t at = 0; at < text.size();) {
            const sub* found = nullptr;
            for (const sub& s : subs)
                if (text.compare(at, std::strlen(s.from), s.from) == 0) found = &s;
            if (found) {
                out += expand(found->to, for_shell);
                at += std::strlen(found->from);
            } else {
                out += text[at++];
            }
        }
        return out;
    }

  private:
    scratch_dir dir;
    std::unique_ptr<loop_device> card, disk;
};

std::string without_prompt(const std::string& text) {
    return text.starts_with("$ ") || text.starts_with("# ") ? text.substr(2) : text;
}

// The command an entry runs, before substitution.
std::string command_of(const example& e) {
    return *e.run ? e.run : without_prompt(e.text);
}

// A boot.conf example: each file it names is made, a device tree where a dtb is named, and the
// directory compiles without a warning, storing each file once, into a sound partition.
void compile_boot_conf(scene& s, const std::vector<std::string>& lines) {
    const fs::path conf = make_conf_dir(s.path() / "example", joined(lines));
    std::set<std::string> files;
    static const std::regex image_line(
        R"(^\s*(linux|initramfs|atf|dtb|dtb2|splash)\s*=\s*(\S+)\s*$)");
    for (const std::string& line : lines) {
        std::smatch m;
        if (!std::regex_match(line, m, image_line) || !files.insert(m[2]).second) continue;
        const unsigned seed = static_cast<unsigned>(files.size());
        write_file(conf / m[2].str(),
                   m[1].str().starts_with("dtb") ? device_tree(300, seed) : pattern(1000, seed));
    }
    ASSERT_FALSE(files.empty()) << "the example names no image";
    run_result r = s.sh("kelvo-conf example boot.img");
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_EQ(r.out.find("WARNING"), std::string::npos) << r.out;
    static const std::regex stored(R"(\n    [0-9a-f]{8}-[0-9a-f]{8}: )");
    auto stored_files = std::distance(std::sregex_iterator(r.out.begin(), r.out.end(), stored),
                                      std::sregex_iterator());
    EXPECT_EQ(stored_files, static_cast<std::ptrdiff_t>(files.size())) << r.out;
    r = s.sh("kelvo-unconf --list boot.img");
    EXPECT_EQ(r.status, 0) << r.out << r.err;
}

void run_block(const block& b) {
    if (testing_arm64()) GTEST_SKIP() << "the shell starts the host build";
    pairing p = pair_up();
    auto paired = std::find_if(p.pairs.begin(), p.pairs.end(),
                               [&](const auto& pair) { return pair.second == &b; });
    ASSERT_NE(paired, p.pairs.end()) << "the docs no longer have this block";
    const doc_block& d = p.blocks[paired->first];
    std::vector<step> steps = walk(d, b);

    scene s;
    run_result demo = s.sh("kelvo-conf examples/demo build/demo.img");
    ASSERT_EQ(demo.status, 0) << demo.out << demo.err;
    int last_status = -1;
    for (const step& st : steps) {
        const example& e = *st.e;
        SCOPED_TRACE(d.doc + ":" + std::to_string(d.line) + ": " + e.text);
        if (e.kind == how::not_run || e.kind == how::text) continue;
        if (e.kind == how::status) {
            EXPECT_EQ(joined(st.shown), std::to_string(last_status) + "\n");
            continue;
        }
        if (e.kind == how::boot_conf) {
            compile_boot_conf(s, st.shown);
            continue;
        }
        for (const char* tool : e.needs)
            if (!installed(tool))
                GTEST_SKIP() << tool << " is not installed: \"" << e.text
                             << "\" and what follows it in its block did not run";
        std::string placeholders = e.before;
        for (const sub& x : e.subs)
            placeholders += x.to;
        if (std::string why = s.devices_for(placeholders); !why.empty())
            GTEST_SKIP() << why << ": \"" << e.text << "\" and what follows it did not run";
        if (*e.before) {
            run_result r = s.sh(s.expand(e.before, true));
            ASSERT_EQ(r.status, 0) << e.before << "\n" << r.out << r.err;
        }
        const std::string command = s.substituted(command_of(e), e.subs, true);
        run_result r = s.sh(command);
        last_status = r.status;
        EXPECT_EQ(r.status, e.status) << command << "\n" << r.out << r.err;
        if (*e.out_has) {
            EXPECT_NE(r.out.find(e.out_has), std::string::npos) << command << "\n" << r.out;
        }
        if (e.output != shown::none) {
            std::vector<std::string> want;
            for (const std::string& line : st.shown)
                want.push_back(s.substituted(line, e.subs, false));
            EXPECT_TRUE(fits(want, r.out, e.output)) << command << "\nprints\n"
                                                     << r.out << "where the doc shows\n"
                                                     << joined(want);
        }
    }
}

// ---- The tests

TEST(DocExamples, TableKnowsEveryExample) {
    pairing p = pair_up();
    for (const std::string& error : p.errors)
        ADD_FAILURE() << error;
    for (const auto& [index, b] : p.pairs) {
        try {
            walk(p.blocks[index], *b);
        } catch (const std::exception& x) {
            ADD_FAILURE() << x.what();
        }
    }
    EXPECT_GT(p.pairs.size(), 20u) << "the docs' examples were not found";
}

// The table says why each example runs as it does, and each substitution still applies.
TEST(DocExamples, TableSaysHowEachRuns) {
    std::set<std::string> names;
    const std::regex name(R"([a-z0-9_]+)");
    for (const block& b : table()) {
        EXPECT_TRUE(std::regex_match(b.name, name)) << b.name;
        EXPECT_TRUE(names.insert(b.name).second) << b.name << " twice";
        ASSERT_FALSE(b.examples.empty()) << b.name;
        for (const example& e : b.examples) {
            SCOPED_TRACE(std::string(b.name) + ": " + e.text);
            if (e.kind == how::not_run || e.kind == how::text || *e.run) {
                EXPECT_STRNE(e.why, "");
            }
            if (e.kind == how::output) {
                EXPECT_STRNE(e.run, "");
                EXPECT_NE(e.output, shown::none);
            }
            if (e.kind == how::run && *e.run) {
                EXPECT_TRUE(e.subs.empty());
            }
            for (const sub& s : e.subs)
                EXPECT_NE(command_of(e).find(s.from), std::string::npos)
                    << "the substitution of " << s.from << " no longer applies";
        }
    }
}

// Output against what the doc shows, which the runs rely on.
TEST(DocExamples, ShownOutputMatches) {
    struct case_ {
        std::vector<std::string> want;
        const char* out;
        shown how_much;
        bool fits;
    };
    const case_ cases[] = {
        {{"a", "b"}, "a\nb\n", shown::whole, true},
        {{"a", "b"}, "a\nb\nc\n", shown::whole, false},
        {{"a", "b"}, "a\nb\n\n", shown::whole, true},
        {{"a", "b"}, "a\n\nb\n", shown::whole, false},
        {{"a", "...", "d"}, "a\nb\nc\nd\n", shown::whole, true},
        {{"a", "...", "d"}, "a\nd\n", shown::whole, true},
        {{"a", "...", "d"}, "a\nb\nd\ne\n", shown::whole, false},
        // A skip takes as many lines as the rest needs, not the fewest.
        {{"x", "...", "", "y"}, "x\n\nq\n\ny\n", shown::whole, true},
        {{"  ..."}, "anything\n", shown::whole, true},
        {{"c", "d"}, "a\nb\nc\nd\n", shown::tail, true},
        {{"c"}, "a\nc\nd\n", shown::tail, false},
        {{"c"}, "a\nc\nd\n", shown::part, true},
        {{"z"}, "a\nc\nd\n", shown::part, false},
        // A long line wrapped at a blank onto an indented line.
        {{"{\"a\": 1,", "   \"b\": 2}"}, "{\"a\": 1, \"b\": 2}\n", shown::whole, true},
        {{"{\"a\": 1,", "   \"b\": 3}"}, "{\"a\": 1, \"b\": 2}\n", shown::whole, false},
        {{"{\"a\": 1,", "\"b\": 2}"}, "{\"a\": 1, \"b\": 2}\n", shown::whole, false},
        {{"{\"a\": 1", "   , \"b\": 2}"}, "{\"a\": 1, \"b\": 2}\n", shown::whole, false},
        // A blank shown line is never the start of a wrapped one.
        {{"", "  x"}, "  x\n", shown::whole, false},
        {{"a"}, "a b\n", shown::whole, false},
    };
    for (const case_& c : cases)
        EXPECT_EQ(fits(c.want, c.out, c.how_much), c.fits) << joined(c.want) << "against\n"
                                                           << c.out;
}

class DocExample : public ::testing::TestWithParam<const block*> {};

TEST_P(DocExample, RunsAsPrinted) {
    run_block(*GetParam());
}

// The blocks that run anything; the others are known to the table and not run.
std::vector<const block*> runnable_blocks() {
    std::vector<const block*> blocks;
    for (const block& b : table())
        if (std::any_of(b.examples.begin(), b.examples.end(), [](const example& e) {
                return e.kind != how::not_run && e.kind != how::text;
            }))
            blocks.push_back(&b);
    return blocks;
}

// ctest names each test after its parameter as printed, so the block prints as its name.
void PrintTo(const block* b, std::ostream* os) {
    *os << b->name;
}

INSTANTIATE_TEST_SUITE_P(Docs, DocExample, ::testing::ValuesIn(runnable_blocks()));

} // namespace
} // namespace kt
