#include "cli/report.h"
#include "input/model.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <dirent.h>
#include <memory>
#include <sys/stat.h>
#include <vector>

namespace conf {

namespace {

struct dir_closer {
    void operator()(DIR* d) const { closedir(d); }
};

// The names of the directory's entries in byte order, so that the same tree gives the same
// partition on every filesystem, whatever order its directories deliver.
cli::result<std::vector<std::string>> sorted_names(const std::string& dir) {
    std::unique_ptr<DIR, dir_closer> d{opendir(dir.c_str())};
    if (!d) return cli::failure("ERROR: Can't open directory '%s'\n", shown(dir).c_str());
    std::vector<std::string> names;
    for (;;) {
        errno = 0;
        const dirent* entry = readdir(d.get());
        if (!entry) {
            if (errno != 0)
                return cli::failure("ERROR: failed to read directory '%s'\n", shown(dir).c_str());
            break;
        }
        names.emplace_back(entry->d_name);
    }
    std::sort(names.begin(), names.end(), [](const std::string& a, const std::string& b) {
        return std::strcmp(a.c_str(), b.c_str()) < 0;
    });
    return names;
}

} // namespace

// Every regular file of the directory becomes a payload and a file list entry, in byte order
// of their names; a symbolic link counts as what it points to. Anything else is said to be
// skipped: a subdirectory of overlays would otherwise vanish from the partition unnoticed.
cli::result<> include_files(model& m, const std::string& dir) {
    const auto names = sorted_names(dir);
    if (!names) return names.error();
    for (const std::string& name : *names) {
        if (name == "." || name == "..") continue;
        std::string path = dir + "/" + name;
        struct stat st;
        if (stat(path.c_str(), &st) != 0)
            return cli::failure("ERROR: failed to stat %s\n", shown(path).c_str());
        if (!S_ISREG(st.st_mode)) {
            cli::warn("WARNING: files/%s is not a regular file; skipped\n", shown(name).c_str());
            continue;
        }
        if (name.size() > file_name_max)
            return cli::failure("ERROR: File name too long '%s', max is 31 chars\n",
                                shown(path).c_str());
        if (m.files.size() == max_files) return cli::failure("ERROR: Too many files\n");
        const auto payload = add_source(m, path);
        if (!payload) return payload.error();
        m.files.push_back(listed_file{name, *payload});
    }
    return {};
}

} // namespace conf
