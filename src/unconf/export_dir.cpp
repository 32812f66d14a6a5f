#include "export_dir.h"

#include <cerrno>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>

namespace unconf {

namespace {

constexpr int dir_flags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;

struct split_path {
    std::string parent;
    std::string name;
};

// A trailing slash would make the open follow a link that took the new directory's place.
split_path split(std::string path) {
    while (path.size() > 1 && path.back() == '/')
        path.pop_back();
    std::size_t slash = path.rfind('/');
    if (slash == std::string::npos) return {".", path};
    if (path == "/") return {"/", "."};
    return {slash == 0 ? "/" : path.substr(0, slash), path.substr(slash + 1)};
}

} // namespace

cli::result<os::unique_fd> make_conf_dir(const char* conf_dir) {
    // The parent is held from before the directory exists, so that neither the new directory
    // nor a component above it can be swapped for a link between its creation and its opening.
    split_path p = split(conf_dir);
    os::unique_fd parent{open(p.parent.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC)};
    if (!parent || mkdirat(parent.get(), p.name.c_str(), 0777) != 0) {
        const int error = errno;
        const std::string detail =
            "kelvo-unconf: " + std::string(conf_dir) +
            (error == EEXIST ? " exists already: an export makes a new directory and never "
                               "writes into one"
                             : ": the directory could not be made");
        errno = error;
        return cli::system_failure("can't mkdir conf dir\n", detail);
    }
    os::unique_fd dir{openat(parent.get(), p.name.c_str(), dir_flags)};
    if (!dir) return cli::system_failure("can't chdir to conf dir\n");
    return dir;
}

cli::result<os::unique_fd> make_subdir(int conf_dir, const char* name, const char* failure) {
    if (mkdirat(conf_dir, name, 0777) != 0) return cli::system_failure(failure);
    os::unique_fd dir{openat(conf_dir, name, dir_flags)};
    if (!dir) return cli::system_failure(failure);
    return dir;
}

} // namespace unconf
