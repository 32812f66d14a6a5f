// The exporter on arbitrary partition bytes: it ends with 0 or 1, writes nothing outside the
// directory it creates, leaves the partition as it was, and a 0 means a complete directory.

#include "sandbox.h"

#include <cstdint>
#include <sstream>

int kelvo_unconf_main(int, char**);

namespace {

void check_complete(const fuzz::fs::path& out) {
    std::string conf = fuzz::read_file(out / "boot.conf");
    if (conf.rfind("device_id = ", 0) != 0 || conf.back() != '\n')
        fuzz::violated("boot.conf of a successful export is cut");
    if (!fuzz::fs::is_directory(out / "files") || !fuzz::fs::is_directory(out / "splash"))
        fuzz::violated("a successful export lacks files or splash");
    std::istringstream lines(conf);
    for (std::string line; std::getline(lines, line);) {
        std::size_t eq = line.find(" = ");
        if (line.empty() || line[0] != '\t' || eq == std::string::npos) continue;
        std::string key = line.substr(1, line.find(' ') - 1);
        if (key == "name" || key == "bootargs") continue;
        if (!fuzz::fs::is_regular_file(out / line.substr(eq + 3)))
            fuzz::violated("boot.conf names an image file that was not written");
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const fuzz::fs::path& dir = fuzz::scratch();
    fuzz::remove_tree(dir / "out");
    std::string partition(reinterpret_cast<const char*>(data), size);
    fuzz::write_file(dir / "part.img", partition);

    int status = fuzz::run_main(kelvo_unconf_main, {"kelvo-unconf", "out", "part.img"}, dir);
    if (status != 0 && status != 1) fuzz::violated("exit status other than 0 or 1");
    // The exported files need only their names and types here; check_complete reads what it
    // needs of a successful export.
    fuzz::for_each_below(dir, [&](const std::string& path, fuzz::fs::file_type type) {
        if (path == "part.img") {
            if (type != fuzz::fs::file_type::regular || fuzz::read_file(dir / path) != partition)
                fuzz::violated("the partition was changed");
        } else if (path != "out" && path.rfind("out/", 0) != 0) {
            fuzz::violated("something was created outside the new directory");
        } else if (type != fuzz::fs::file_type::regular && type != fuzz::fs::file_type::directory) {
            fuzz::violated("the export created something other than files and directories");
        }
    });
    if (status == 0) check_complete(dir / "out");
    return 0;
}
