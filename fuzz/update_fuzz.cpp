// The compiler's --update over arbitrary cards (in the compact form that compact_card.h
// describes, whose sources are the configuration's files), with one small fixed configuration: it
// ends with 0 or 1; a refusal leaves the card as it was; and an update that succeeds leaves a
// card that --check calls up to date and that exports exactly as a full compile does.

#include "compact_card.h"
#include "conf/run.h"
#include "sandbox.h"
#include "unconf/run.h"

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace {

// The configuration's files, which a card's payloads may also be copies of.
const std::vector<std::pair<std::string, std::string>>& conf_files() {
    static const std::vector<std::pair<std::string, std::string>> files{
        {"Image", std::string(56, 'k') + "ARMd" + std::string(3000, 'K')},
        {"Image.old", std::string(56, 'o') + "ARMd" + std::string(2000, 'O')},
        {"initrd", std::string("\x27\x05\x19\x56", 4) + std::string(700, 'i')},
        {"bl31", std::string(300, 'a')},
        {"board.dtb", "\xd0\x0d\xfe\xed" + std::string(50, 'd')},
        {"empty", ""},
        {"files/uEnv.txt", "bootdelay=1\n"},
        {"files/extra", std::string(1500, 'x')},
    };
    return files;
}

const std::vector<std::string>& sources() {
    static const std::vector<std::string> contents = [] {
        std::vector<std::string> out;
        for (const auto& [name, content] : conf_files())
            out.push_back(content);
        return out;
    }();
    return contents;
}

const fuzz::fs::path& conf_dir() {
    static const fuzz::fs::path dir = [] {
        fuzz::fs::path d = fuzz::scratch() / "conf";
        fuzz::fs::create_directories(d / "files");
        for (const auto& [name, content] : conf_files())
            fuzz::write_file(d / name, content);
        fuzz::write_file(d / "boot.conf",
                         "device_id = fuzz\n"
                         "no = 0\nname = main\nlinux = Image\ninitramfs = initrd\natf = bl31\n"
                         "dtb = board.dtb\ndtb2 = empty\n"
                         "no = 1\nname = rescue\nlinux = Image.old\natf = bl31\ndtb = board.dtb\n"
                         "no = 4\nname = same\nlinux = Image\natf = bl31\ndtb = board.dtb\n");
        return d;
    }();
    return dir;
}

std::map<std::string, std::string> exported(const char* card) {
    const fuzz::fs::path& dir = fuzz::scratch();
    fuzz::remove_tree(dir / "out");
    if (fuzz::run_main(unconf::run, {"kelvo-unconf", "out", card}, dir) != 0)
        fuzz::violated("a card the compiler wrote does not export");
    return fuzz::tree(dir / "out");
}

// What a full compile of the configuration exports to.
const std::map<std::string, std::string>& expected() {
    static const auto tree = [] {
        conf_dir();
        const fuzz::fs::path& dir = fuzz::scratch();
        if (fuzz::run_main(conf::run, {"kelvo-conf", "conf", "full.img"}, dir) != 0)
            fuzz::violated("the fixed configuration does not compile");
        return exported("full.img");
    }();
    return tree;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const fuzz::fs::path& dir = fuzz::scratch();
    expected();
    const std::string before = fuzz::expand_card({data, size}, sources());
    fuzz::write_file(dir / "card.img", before);

    int status = fuzz::run_main(conf::run, {"kelvo-conf", "--update", "conf", "card.img"}, dir);
    if (status != 0 && status != 1) fuzz::violated("exit status other than 0 or 1");
    if (status == 1) {
        if (fuzz::read_file(dir / "card.img") != before)
            fuzz::violated("a refused update changed the card");
        return 0;
    }
    if (fuzz::run_main(conf::run, {"kelvo-conf", "--check", "conf", "card.img"}, dir) != 0)
        fuzz::violated("an updated card is not up to date");
    if (exported("card.img") != expected())
        fuzz::violated("an updated card exports other than a full compile");
    return 0;
}
