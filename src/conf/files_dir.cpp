#include "model.h"
#include "os/fail.h"

#include <cerrno>
#include <dirent.h>
#include <memory>
#include <sys/stat.h>

namespace conf {

namespace {

struct dir_closer {
    void operator()(DIR* d) const { closedir(d); }
};

} // namespace

// Every regular file of the directory becomes a payload and a file list entry, in the order
// the directory delivers them; a symbolic link counts as what it points to.
void include_files(model& m, const std::string& dir) {
    std::unique_ptr<DIR, dir_closer> d{opendir(dir.c_str())};
    if (!d) os::fail("ERROR: Can't open directory '%s'\n", dir.c_str());
    for (;;) {
        errno = 0;
        const dirent* entry = readdir(d.get());
        if (!entry) {
            if (errno != 0) os::fail("ERROR: failed to read directory '%s'\n", dir.c_str());
            return;
        }
        std::string name = entry->d_name;
        std::string path = dir + "/" + name;
        struct stat st;
        if (stat(path.c_str(), &st) != 0) os::fail("ERROR: failed to stat %s\n", path.c_str());
        if (!S_ISREG(st.st_mode)) continue;
        if (name.size() > file_name_max)
            os::fail("ERROR: File name too long '%s', max is 31 chars\n", path.c_str());
        if (m.files.size() == max_files) os::fail("ERROR: Too many files\n");
        const data& payload = data_add_file(m, path);
        m.files.push_back(file{name, &payload});
    }
}

} // namespace conf
