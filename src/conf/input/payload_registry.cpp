#include "cli/report.h"
#include "input/model.h"
#include "os/storage_facts.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace conf {

namespace {

cli::error not_regular(const std::string& path) {
    return cli::failure("ERROR: Can't open file '%s' (not a regular file)\n", shown(path).c_str());
}

// Only a regular file has a size known before it is copied and an end: a directory cannot be
// copied, a device or a pipe may never end. A FIFO must not block the run, so the open does not
// wait for a writer and the type is taken from what was opened.
cli::result<os::unique_fd> open_payload(const std::string& path, const char* resolved) {
    os::unique_fd fd{open(resolved, O_RDONLY | O_NONBLOCK | O_CLOEXEC)};
    if (!fd) {
        int error = errno;
        struct stat st;
        if (stat(resolved, &st) == 0 && !S_ISREG(st.st_mode))
            return not_regular(path); // a socket, which cannot be opened at all
        return cli::failure("ERROR: Can't open file '%s' (%s)\n", shown(path).c_str(),
                            std::strerror(error));
    }
    struct stat st;
    if (fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return not_regular(path);
    auto refused = refuse_output_into_input(os::storage_of(os::facts_of(fd.get(), st)), path);
    if (!refused) return refused.error();
    return fd;
}

} // namespace

cli::result<> refuse_output_into_input(const os::storage& input, const std::string& path) {
    const auto fd = cli::release_standard_outputs_sharing(input);
    if (!fd) return fd.error();
    if (*fd != 0)
        return cli::failure("ERROR: standard %s is also the input file '%s'\n",
                            *fd == STDOUT_FILENO ? "output" : "error", shown(path).c_str());
    return {};
}

// Two paths name one payload exactly when they resolve to the same text, so a file named by
// several slots, several spellings of its path or also found in files/ is stored once.
cli::result<const source_file*> add_source(model& m, const std::string& path) {
    char resolved[PATH_MAX];
    if (!realpath(path.c_str(), resolved))
        return cli::failure("ERROR: Can't resolve path '%s' (%s)\n", shown(path).c_str(),
                            std::strerror(errno));
    for (const source_file& d : m.sources)
        if (d.path == resolved) return &d;
    auto fd = open_payload(path, resolved);
    if (!fd) return fd.error();
    return &m.sources.emplace_back(source_file{resolved, std::move(*fd), m.sources.size()});
}

} // namespace conf
