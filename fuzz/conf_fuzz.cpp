// The compiler on arbitrary boot.conf text, with a small fixed set of payload files: it ends
// with 0 or 1, changes nothing but its target, and a 0 means a complete partition.

#include "bootfs/findings.h"
#include "bootfs/partition_map.h"
#include "conf/run.h"
#include "sandbox.h"

#include <cstdint>

namespace {

const fuzz::fs::path& conf_dir() {
    static const fuzz::fs::path dir = [] {
        fuzz::fs::path d = fuzz::scratch() / "conf";
        fuzz::fs::create_directories(d / "files");
        fuzz::write_file(d / "Image", std::string(56, 'k') + "ARMd" + std::string(200, 'K'));
        fuzz::write_file(d / "initrd", std::string("\x27\x05\x19\x56", 4) + std::string(100, 'i'));
        fuzz::write_file(d / "bl31", std::string(300, 'a'));
        fuzz::write_file(d / "board.dtb", std::string(50, 'd'));
        fuzz::write_file(d / "empty", "");
        fuzz::write_file(d / "files/uEnv.txt", "bootdelay=1\n");
        fuzz::fs::create_symlink("../board.dtb", d / "files/board.dtb");
        return d;
    }();
    return dir;
}

// A compile that succeeded wrote a partition the listing finds nothing wrong with, but for the
// contents the compiler warned of (an empty image, a file of the wrong kind for its key).
void check_complete(const std::string& image) {
    if (image.size() < bootfs::data_space_start)
        fuzz::violated("a successful compile left a partition without its blocks");
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(image.data());
    const bootfs::partition_map m = bootfs::decode_partition({bytes, image.size()}, image.size());
    for (const bootfs::finding& f : bootfs::find_faults(m))
        if (!bootfs::traits(f.kind).compiler_writes)
            fuzz::violated("a successful compile left findings");
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const fuzz::fs::path& dir = fuzz::scratch();
    static const auto inputs = [] {
        conf_dir();
        return fuzz::tree(fuzz::scratch());
    }();
    fuzz::fs::remove(dir / "target.img");
    std::string text(reinterpret_cast<const char*>(data), size);
    fuzz::write_file(conf_dir() / "boot.conf", text);

    int status = fuzz::run_main(conf::run, {"kelvo-conf", "conf", "target.img"}, dir);
    if (status != 0 && status != 1) fuzz::violated("exit status other than 0 or 1");
    auto after = fuzz::tree(dir);
    std::string image = after.count("target.img") ? after["target.img"] : "";
    after.erase("target.img");
    after.erase("conf/boot.conf");
    auto before = inputs;
    before.erase("conf/boot.conf");
    if (after != before) fuzz::violated("something besides the target was created or changed");
    if (status == 0) check_complete(image);
    return 0;
}
