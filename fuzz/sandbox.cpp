/*
 * Runs a program's main inside the fuzzer's process and handles the files around it: a scratch
 * directory made on first use, and helpers to write, read, list and remove what is in it.
 * Directories are walked through open descriptors, one per level, and links met on the way are not
 * followed. A helper that cannot do its work ends the process through violated, which removes the
 * scratch directory first, so callers have no errors to handle.
 */
#include "sandbox.h"

#include "dir_list.h"
#include "os/io.h"

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <iterator>
#include <sys/stat.h>
#include <unistd.h>

namespace fuzz {

// The program shares this process, so its working directory, signal handlers and open descriptors
// are put back by hand before the next run.
int run_main(int (*program_main)(int, char**), const std::vector<std::string>& args,
             const fs::path& dir) {
    int home = open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    // dup takes the lowest free number, so what the program opens next gets this one or a higher
    // one. With 0 to 2 in use, home is 3 and first_free is 4, and closing from 4 up at the end
    // spares home.
    int first_free = dup(0);
    close(first_free);
    // A main may write to its arguments, so it gets pointers into a copy, which must not be
    // changed until the program returns.
    std::vector<std::string> copy = args;
    std::vector<char*> argv;
    for (std::string& a : copy)
        argv.push_back(a.data());
    // The array ends with a null pointer as main expects, which the argument count passed below
    // leaves out.
    argv.push_back(nullptr);
    if (chdir(dir.c_str()) != 0) violated("cannot enter the sandbox");
    // The compiler catches these signals for a run; the fuzzer takes them back after it, so
    // that Ctrl-C still stops the fuzzer.
    constexpr int caught[] = {SIGINT, SIGTERM, SIGHUP};
    struct sigaction saved[std::size(caught)];
    for (std::size_t i = 0; i < std::size(caught); ++i)
        sigaction(caught[i], nullptr, &saved[i]);
    const int status = program_main(static_cast<int>(argv.size() - 1), argv.data());
    for (std::size_t i = 0; i < std::size(caught); ++i)
        sigaction(caught[i], &saved[i], nullptr);
    // The program returns instead of exiting, so nothing else would flush its output at the end of
    // the run.
    std::fflush(stdout);
    if (fchdir(home) != 0) violated("cannot return from the sandbox");
    close(home);
    close_range(static_cast<unsigned>(first_free), ~0u, 0);
    return status;
}

namespace {

// O_NOFOLLOW makes a link in the directory's place an error, so a walk or a removal cannot be led
// out of the tree by the last part of the path.
int open_dir(int at, const char* path) {
    int fd = openat(at, path, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) violated("cannot open a directory");
    return fd;
}

std::string read_fd(int fd) {
    struct stat st;
    if (fstat(fd, &st) != 0) violated("cannot read back a file");
    // One byte more than the file holds, so that a single call reads to its end.
    std::string content(static_cast<std::size_t>(st.st_size) + 1, '\0');
    std::size_t done = 0;
    for (;;) {
        os::read_result r = os::read_full(fd, content.data() + done, content.size() - done, done);
        if (r.error != 0) violated("cannot read back a file");
        done += r.done;
        if (done < content.size()) break;
        // A full buffer does not show that the end was reached, as the file may have grown since
        // fstat. The size is at least 1, so doubling always makes room, and reading goes on at
        // offset done.
        content.resize(2 * content.size());
    }
    content.resize(done);
    return content;
}

std::string read_at(int at, const char* path) {
    int fd = openat(at, path, O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) violated("cannot read back a file");
    std::string content = read_fd(fd);
    close(fd);
    return content;
}

// Calls visit(path below the root, directory, name, type) for everything below the directory
// open as dir_fd, each directory before what it holds.
template <typename Visit> void walk(int dir_fd, const std::string& prefix, const Visit& visit) {
    // The prefix is empty or ends in a slash, so "conf/" and "Image" give "conf/Image".
    list_dir(dir_fd, [&](const char* name, fs::file_type type) {
        std::string rel = prefix + name;
        visit(rel, dir_fd, name, type);
        if (type == fs::file_type::directory) {
            int sub = open_dir(dir_fd, name);
            walk(sub, rel + "/", visit);
            close(sub);
        }
    });
}

template <typename Visit> void walk(const fs::path& root, const Visit& visit) {
    int fd = open_dir(AT_FDCWD, root.c_str());
    walk(fd, "", visit);
    close(fd);
}

// Empties a directory but keeps the directory itself, which the caller removes. Each subdirectory
// is emptied before its own removal, since AT_REMOVEDIR only takes an empty one; a link is
// unlinked without touching its target.
void remove_below(int dir_fd) {
    list_dir(dir_fd, [dir_fd](const char* name, fs::file_type type) {
        int flags = 0;
        if (type == fs::file_type::directory) {
            int sub = open_dir(dir_fd, name);
            remove_below(sub);
            close(sub);
            flags = AT_REMOVEDIR;
        }
        if (unlinkat(dir_fd, name, flags) != 0) violated("cannot remove a scratch file");
    });
}

} // namespace

// The map is ordered by path, so two trees compare equal whatever order the directories list their
// entries in.
std::map<std::string, std::string> tree(const fs::path& root) {
    std::map<std::string, std::string> t;
    walk(root, [&t](const std::string& rel, int dir_fd, const char* name, fs::file_type type) {
        if (type == fs::file_type::regular)
            t[rel] = read_at(dir_fd, name);
        else
            t[rel] = type == fs::file_type::directory ? "/" : "?";
    });
    return t;
}

void for_each_below(const fs::path& root,
                    const std::function<void(const std::string&, fs::file_type)>& visit) {
    walk(root, [&visit](const std::string& rel, int, const char*, fs::file_type type) {
        visit(rel, type);
    });
}

void remove_tree(const fs::path& path) {
    // lstat looks at the path itself, so a link to a directory is unlinked as a link and the
    // directory it names stays.
    struct stat st;
    if (lstat(path.c_str(), &st) != 0) return;
    if (S_ISDIR(st.st_mode)) {
        int fd = open_dir(AT_FDCWD, path.c_str());
        remove_below(fd);
        close(fd);
    }
    if ((S_ISDIR(st.st_mode) ? rmdir(path.c_str()) : unlink(path.c_str())) != 0)
        violated("cannot remove a scratch file");
}

std::string read_file(const fs::path& path) {
    return read_at(AT_FDCWD, path.c_str());
}

// Replaces the content of an existing file. close is checked as well, since it can report a write
// error that the writes did not.
void write_file(const fs::path& path, const std::string& content) {
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (fd < 0 || os::write_full(fd, content.data(), content.size(), 0) != 0 || close(fd) != 0)
        violated("cannot write a scratch file");
}

namespace {

// The scratch directory goes when the fuzzer exits or a property fails; a crash that the
// sanitizers or libFuzzer handle themselves ends the process without either and leaves it.
struct scratch_dir {
    // Empty while there is no directory, which is also how scratch knows that it has to make one.
    fs::path path;

    ~scratch_dir() { remove(); }
    // Clearing the path makes a second call do nothing. The error code form keeps a failed removal
    // from throwing out of the destructor.
    void remove() {
        std::error_code ignored;
        if (!path.empty()) fs::remove_all(path, ignored);
        path.clear();
    }
};

scratch_dir the_scratch;

// A memory file system where there is one: every run creates and removes files there.
fs::path scratch_parent() {
    const fs::path shm = "/dev/shm";
    // Creating entries in a directory takes both write and search permission.
    return access(shm.c_str(), W_OK | X_OK) == 0 ? shm : fs::temp_directory_path();
}

} // namespace

void violated(const char* property) {
    std::fprintf(stderr, "property violated: %s\n", property);
    // abort runs no destructors, so the directory has to be removed here. If it was never made,
    // this does nothing.
    the_scratch.remove();
    std::abort();
}

const fs::path& scratch() {
    if (the_scratch.path.empty()) {
        std::string tmpl = (scratch_parent() / "kelvo-fuzz-XXXXXX").string();
        // mkdtemp replaces the X's in the string itself, so the path is stored only after it
        // succeeds.
        if (!mkdtemp(tmpl.data())) violated("cannot create a scratch directory");
        the_scratch.path = tmpl;
    }
    return the_scratch.path;
}

} // namespace fuzz
