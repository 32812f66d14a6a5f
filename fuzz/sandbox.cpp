#include "sandbox.h"

#include "os/fail.h"
#include "os/io.h"

#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace os {

void exit_program(int status) {
    std::fflush(stdout);
    throw fuzz::program_exit{status};
}

} // namespace os

namespace fuzz {

int run_main(int (*program_main)(int, char**), const std::vector<std::string>& args,
             const fs::path& dir) {
    int home = open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    int first_free = dup(0);
    close(first_free);
    std::vector<std::string> copy = args;
    std::vector<char*> argv;
    for (std::string& a : copy)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    if (chdir(dir.c_str()) != 0) violated("cannot enter the sandbox");
    int status;
    try {
        status = program_main(static_cast<int>(argv.size() - 1), argv.data());
    } catch (const program_exit& e) {
        status = e.status;
    }
    std::fflush(stdout);
    if (fchdir(home) != 0) violated("cannot return from the sandbox");
    close(home);
    close_range(static_cast<unsigned>(first_free), ~0u, 0);
    return status;
}

std::map<std::string, std::string> tree(const fs::path& root) {
    std::map<std::string, std::string> t;
    // Entries are root / name: cutting the prefix is what fs::relative would do, without the
    // calls it makes to resolve each path.
    const std::size_t prefix = root.native().size() + 1;
    for (const auto& e : fs::recursive_directory_iterator(root)) {
        std::string rel = e.path().native().substr(prefix);
        fs::file_type type = e.symlink_status().type();
        if (type == fs::file_type::regular)
            t[rel] = read_file(e.path());
        else
            t[rel] = type == fs::file_type::directory ? "/" : "?";
    }
    return t;
}

std::string read_file(const fs::path& path) {
    std::string content;
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    struct stat st;
    if (fd < 0 || fstat(fd, &st) != 0) violated("cannot read back a file");
    // One byte more than the file holds, so that a single call reads to its end.
    content.resize(static_cast<std::size_t>(st.st_size) + 1);
    std::size_t done = 0;
    for (;;) {
        os::read_result r = os::read_full(fd, content.data() + done, content.size() - done, done);
        if (r.error != 0) violated("cannot read back a file");
        done += r.done;
        if (done < content.size()) break;
        content.resize(2 * content.size());
    }
    close(fd);
    content.resize(done);
    return content;
}

void write_file(const fs::path& path, const std::string& content) {
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (fd < 0 || os::write_full(fd, content.data(), content.size(), 0) != 0 || close(fd) != 0)
        violated("cannot write a scratch file");
}

namespace {

// The scratch directory goes when the fuzzer exits or a property fails; a crash that the
// sanitizers or libFuzzer handle themselves ends the process without either and leaves it.
struct scratch_dir {
    fs::path path;

    ~scratch_dir() { remove(); }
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
    return access(shm.c_str(), W_OK | X_OK) == 0 ? shm : fs::temp_directory_path();
}

} // namespace

void violated(const char* property) {
    std::fprintf(stderr, "property violated: %s\n", property);
    the_scratch.remove();
    std::abort();
}

const fs::path& scratch() {
    if (the_scratch.path.empty()) {
        std::string tmpl = (scratch_parent() / "kelvo-fuzz-XXXXXX").string();
        if (!mkdtemp(tmpl.data())) violated("cannot create a scratch directory");
        the_scratch.path = tmpl;
    }
    return the_scratch.path;
}

} // namespace fuzz
