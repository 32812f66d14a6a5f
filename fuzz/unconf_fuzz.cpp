// The exporter on arbitrary partition bytes: it ends with 0 or 1, writes nothing outside the
// directory it creates, leaves the partition as it was, holds no more payload bytes than the
// partition, and a 0 means a complete directory.

#include "sandbox.h"
#include "unconf/run.h"

#include <cstdint>
#include <map>
#include <sstream>
#include <sys/stat.h>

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

// Each file is counted once however many names it has, and all of its names must lie inside
// the new directory.
void check_bounded(const fuzz::fs::path& out, std::size_t partition_size) {
    struct file {
        std::uint64_t size;
        nlink_t links;
        nlink_t names_inside = 0;
    };
    std::map<std::pair<dev_t, ino_t>, file> files;
    for (const auto& e : fuzz::fs::recursive_directory_iterator(out)) {
        struct stat st;
        if (lstat(e.path().c_str(), &st) != 0 || !S_ISREG(st.st_mode) ||
            e.path() == out / "boot.conf")
            continue;
        file seen{static_cast<std::uint64_t>(st.st_size), st.st_nlink};
        ++files.try_emplace({st.st_dev, st.st_ino}, seen).first->second.names_inside;
    }
    std::uint64_t bytes = 0;
    for (const auto& [id, f] : files) {
        bytes += f.size;
        if (f.names_inside != f.links)
            fuzz::violated("an exported file has a name outside the new directory");
    }
    if (bytes > partition_size)
        fuzz::violated("the export holds more payload bytes than the partition");
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const fuzz::fs::path& dir = fuzz::scratch();
    fuzz::remove_tree(dir / "out");
    std::string partition(reinterpret_cast<const char*>(data), size);
    fuzz::write_file(dir / "part.img", partition);

    int status = fuzz::run_main(unconf::run, {"kelvo-unconf", "out", "part.img"}, dir);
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
    if (fuzz::fs::is_directory(dir / "out")) check_bounded(dir / "out", size);
    if (status == 0) check_complete(dir / "out");
    return 0;
}
