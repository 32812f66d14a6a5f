#include "write/depfile.h"

#include "os/io.h"
#include "os/links.h"
#include "os/storage_facts.h"

#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace conf {

namespace {

std::string resolved(const std::string& path) {
    char buf[PATH_MAX];
    return realpath(path.c_str(), buf) ? std::string(buf) : path;
}

// Bytes that Make, Ninja and Meson read alike only when escaped: a blank ends a name, "#"
// begins a comment, "$" a variable, ":" ends the target. Any other byte outside these is taken
// by one of them for syntax (";", "=", "|", a glob's "*?[", quotes and shell characters that end
// a name for Ninja, a backslash that Meson drops) or ends the line; a "%" makes a target a
// pattern for Make.
bool holdable(const std::string& path, bool target) {
    static const char plain[] = "+,-./_%!@(){}]";
    if (path.empty() || path.front() == '~') return false; // Make would take it for a home
    if (target && path.find('%') != std::string::npos) return false;
    for (char c : path) {
        auto byte = static_cast<unsigned char>(c);
        if (!std::isalnum(byte) && byte < 0x80 && !std::strchr(plain, c) && !std::strchr(" #$:", c))
            return false;
    }
    return true;
}

std::string make_escaped(const std::string& path) {
    std::string out;
    for (char c : path) {
        if (c == ' ' || c == '#' || c == ':') out += '\\';
        if (c == '$') out += '$';
        out += c;
    }
    return out;
}

// Where a path that may not exist yet leads: its links followed, its directory resolved, then
// its last name.
std::string destination(const std::string& path) {
    const std::string followed = os::links_followed(path).value_or(path);
    std::size_t slash = followed.rfind('/');
    std::string dir = slash == std::string::npos ? "."
                      : slash == 0               ? "/"
                                                 : followed.substr(0, slash);
    return resolved(dir) + "/" + followed.substr(slash == std::string::npos ? 0 : slash + 1);
}

// Whether two paths, neither of which exists yet, name one new file: where their links lead, or
// one name in one directory that two paths reach (a bind mount).
bool same_new_file(const std::string& a, const std::string& b) {
    const std::string to_a = destination(a), to_b = destination(b);
    if (to_a == to_b) return true;
    const std::size_t slash_a = to_a.rfind('/'), slash_b = to_b.rfind('/');
    if (to_a.substr(slash_a + 1) != to_b.substr(slash_b + 1)) return false;
    struct stat dir_a, dir_b;
    return stat(to_a.substr(0, slash_a + 1).c_str(), &dir_a) == 0 &&
           stat(to_b.substr(0, slash_b + 1).c_str(), &dir_b) == 0 && dir_a.st_dev == dir_b.st_dev &&
           dir_a.st_ino == dir_b.st_ino;
}

bool shares_storage_with(const char* depfile, const std::string& path) {
    return os::share_storage(os::storage_of(os::facts_of_path(depfile)),
                             os::storage_of(os::facts_of_path(path)));
}

cli::error also_the_target(const char* depfile) {
    return cli::failure("ERROR: depfile '%s' is also the target\n", depfile);
}

// Brings a rename in the directory to storage: 0, or the error number.
int flush_directory(const std::string& dir) {
    int fd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return errno;
    int error = fsync(fd) == 0 ? 0 : errno;
    close(fd);
    return error;
}

} // namespace

depfile_rule depfile_rule_of(const model& m, const std::string& conf_dir, const char* blk_dev) {
    depfile_rule rule{blk_dev, {}};
    auto add = [&](const std::string& path) {
        for (const std::string& known : rule.inputs)
            if (known == path) return;
        rule.inputs.push_back(path);
    };
    add(resolved(conf_dir + "/boot.conf"));
    for (const source_file& d : m.sources)
        add(d.path);
    add(resolved(conf_dir));
    add(resolved(conf_dir + "/files"));
    return rule;
}

cli::result<> refuse_depfile(const char* depfile, const depfile_rule& rule, const model& m) {
    auto misread = [](const std::string& path) {
        return cli::failure("ERROR: '%s' cannot be named in a depfile: a build system would "
                            "misread it\n",
                            shown(path).c_str());
    };
    if (!holdable(rule.target, true)) return misread(rule.target);
    for (const std::string& input : rule.inputs)
        if (!holdable(input, false)) return misread(input);

    struct stat dep;
    bool exists = stat(depfile, &dep) == 0;
    if (exists && !S_ISREG(dep.st_mode))
        return cli::failure("ERROR: depfile '%s' is not a regular file\n", depfile);
    // One storage by every name: the file behind a loop device or a partition of one, the layer
    // file an overlay's merged path shows. A file that does not exist yet is where the links of
    // its path lead.
    const os::storage storage = os::storage_of(os::facts_of_path(depfile));
    bool is_target =
        exists ? shares_storage_with(depfile, rule.target) : same_new_file(depfile, rule.target);
    if (is_target) return also_the_target(depfile);
    if (!exists) return {};
    bool is_input = os::share_storage(storage, m.boot_conf);
    for (const source_file& d : m.sources)
        is_input = is_input || os::share_storage(storage, os::storage_of(os::facts_of(d.fd.get())));
    if (is_input) return cli::failure("ERROR: depfile '%s' is also an input file\n", depfile);
    return {};
}

cli::result<> write_depfile(const char* depfile, const depfile_rule& rule) {
    // Two new paths may meet only once the target exists: an overlay's merged path and its
    // upper layer's. The partition is kept.
    if (shares_storage_with(depfile, rule.target)) return also_the_target(depfile);
    std::string text = make_escaped(rule.target) + ":";
    for (const std::string& input : rule.inputs)
        text += " \\\n  " + make_escaped(input);
    text += "\n";

    std::string path = depfile;
    std::size_t slash = path.rfind('/');
    const std::string dir = path.substr(0, slash == std::string::npos ? 0 : slash + 1);
    std::string temporary =
        dir + "." + path.substr(slash == std::string::npos ? 0 : slash + 1) + ".XXXXXX";
    int fd = mkstemp(temporary.data());
    int error = fd < 0 ? errno : 0;
    if (fd >= 0) {
        // The mode a new file gets, not mkstemp's 0600: a build may run as another user.
        mode_t mask = umask(0);
        umask(mask);
        error =
            fchmod(fd, 0666 & ~mask) != 0 ? errno : os::write_full(fd, text.data(), text.size(), 0);
        // On storage before it replaces the old rule, as the partition is; nothing else is.
        if (error == 0 && fsync(fd) != 0) error = errno;
        if (close(fd) != 0 && error == 0) error = errno;
        if (error == 0 && rename(temporary.c_str(), depfile) != 0) error = errno;
        if (error != 0) unlink(temporary.c_str());
    }
    if (error == 0) error = flush_directory(dir.empty() ? "." : dir);
    if (error != 0)
        return cli::failure("ERROR: can't write depfile %s: %s\n", depfile, std::strerror(error));
    return {};
}

} // namespace conf
