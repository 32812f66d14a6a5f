/*
 * Starts programs as child processes, captures what they print, and builds the files, mounts and
 * block devices they work on. A program run goes through command_for, which picks the binary and
 * any runner, then run_command, which forks, connects the descriptors and lets drain empty the
 * pipes before it reaps the child. The mount and device classes record a refusal as state that a
 * test can query, and their destructors undo only what succeeded. A mount inside a scratch_dir
 * must be declared after it: C++ destroys in reverse order, and removing the directory first would
 * walk into a live mount.
 */
#include "harness.h"

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <poll.h>
#include <sstream>
#include <stdexcept>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <utility>

namespace kt {

namespace {

// A variable that is set but empty counts as unset, so the fallback applies to it too.
const char* env_or(const char* name, const char* fallback) {
    const char* v = std::getenv(name);
    return v && *v ? v : fallback;
}

// Splits on whitespace only; quotes and backslashes have no meaning, so an argument with a space
// cannot be expressed. Empty text gives no words, which is how a missing runner adds nothing to a
// command line.
std::vector<std::string> split_words(const std::string& s) {
    std::istringstream in(s);
    std::vector<std::string> words;
    for (std::string w; in >> w;)
        words.push_back(w);
    return words;
}

// The env_var serves both as the lookup key in find_program and as the variable that may override
// host_path. The name is a path relative to the arm64 build directory, which is why it can contain
// a slash.
struct program {
    const char* env_var;
    const char* name;
    const char* host_path;
};

const program programs[] = {
    {"KELVO_CONF", "kelvo-conf", KELVO_DEFAULT_CONF},
    {"KELVO_UNCONF", "kelvo-unconf", KELVO_DEFAULT_UNCONF},
    {"KELVO_ERRTEXT", "kelvo-errtext", KELVO_DEFAULT_ERRTEXT},
    {"KELVO_FAULT_RUNNER", "tests/kelvo-fault-run", KELVO_DEFAULT_FAULT_RUNNER},
};

const program& find_program(const char* env_var) {
    for (const program& p : programs)
        if (std::strcmp(p.env_var, env_var) == 0) return p;
    throw std::runtime_error(std::string("no program for ") + env_var);
}

bool arm64_under_test() {
    return std::strcmp(env_or("KELVO_TARGET", ""), "arm64") == 0;
}

// The command line that starts a program of the given build.
std::vector<std::string> command_for(const char* env_var, build which) {
    const program& p = find_program(env_var);
    // With KELVO_TARGET set to arm64 this falls through to the arm64 branch, where neither
    // KELVO_RUNNER nor the program's own variable is consulted. Otherwise the words of
    // KELVO_RUNNER come first and the program becomes their last argument.
    if (which == build::under_test) {
        if (!arm64_under_test()) {
            std::vector<std::string> argv = split_words(env_or("KELVO_RUNNER", ""));
            argv.push_back(env_or(env_var, p.host_path));
            return argv;
        }
        which = build::arm64;
    }
    if (which == build::host) return {p.host_path};
    std::vector<std::string> argv = split_words(KELVO_ARM64_RUNNER);
    argv.push_back(std::string(KELVO_ARM64_DIR) + "/" + p.name);
    return argv;
}

// Drains both pipes until the child closes them, so neither can fill up and block it.
void drain(int out_fd, int err_fd, run_result& r) {
    pollfd fds[2] = {{out_fd, POLLIN, 0}, {err_fd, POLLIN, 0}};
    std::string* sinks[2] = {&r.out, &r.err};
    int open_fds = 2;
    char buf[65536];
    while (open_fds > 0) {
        if (poll(fds, 2, -1) < 0) {
            // A signal that interrupts the wait is no failure; the poll is simply repeated.
            if (errno == EINTR) continue;
            throw std::runtime_error("poll failed");
        }
        for (int i = 0; i < 2; ++i) {
            // POLLHUP can arrive while data is still buffered, so it leads to a read and not
            // straight to a close; only a read that returns nothing ends the stream.
            if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
            ssize_t n = read(fds[i].fd, buf, sizeof buf);
            if (n > 0) {
                sinks[i]->append(buf, static_cast<std::size_t>(n));
            } else {
                // Zero is the end of a pipe. A pseudo-terminal master on Linux instead fails with
                // EIO once the other side is closed, so an error has to count as the end as well.
                close(fds[i].fd);
                // poll ignores negative descriptors, so the other stream can go on alone in the
                // same array.
                fds[i].fd = -1;
                --open_fds;
            }
        }
    }
}

} // namespace

bool arm64_build_available() {
    return *KELVO_ARM64_DIR != '\0' && fs::exists(fs::path(KELVO_ARM64_DIR) / "kelvo-conf") &&
           fs::exists(fs::path(KELVO_ARM64_DIR) / "kelvo-unconf");
}

bool testing_arm64() {
    return arm64_under_test();
}

// The library is loaded through LD_PRELOAD and reads its rules from KELVO_FAULT, so both entries
// have to travel together.
env_list with_faults(const std::string& rules) {
    return {std::string("LD_PRELOAD=") + KELVO_FAULT_LIBRARY, "KELVO_FAULT=" + rules};
}

env_list with_device_faults(const std::string& rules, const std::string& command) {
    return {"KELVO_DEVICE_FAULT=" + rules, "KELVO_DEVICE_FAULT_RUN=" + command};
}

env_list with_device_trace(const std::string& rules) {
    env_list env = with_device_faults(rules);
    env.push_back("KELVO_DEVICE_TRACE=1");
    return env;
}

// The caller's arguments follow whatever command_for returns. When that begins with a runner, the
// runner is the process that is executed, and it receives the added environment first.
run_result run_program(const char* env_var, const std::vector<std::string>& args,
                       const fs::path& cwd, build which, const env_list& env, output out) {
    std::vector<std::string> argv = command_for(env_var, which);
    argv.insert(argv.end(), args.begin(), args.end());
    return run_command(std::move(argv), cwd, env, out);
}

// Takes argv by value because execvp wants mutable char pointers. These point into the strings of
// this copy, so argv must not change once cargv is filled.
run_result run_command(std::vector<std::string> argv, const fs::path& cwd, const env_list& env,
                       output out) {
    std::vector<char*> cargv;
    for (std::string& a : argv)
        cargv.push_back(a.data());
    cargv.push_back(nullptr);

    int out_pipe[2], err_pipe[2];
    // O_CLOEXEC keeps the original pipe ends out of the executed program, while the copies that
    // dup2 makes on 1 and 2 stay open. A stray write end in the program or its children would
    // delay the end of file that drain waits for.
    if (pipe2(out_pipe, O_CLOEXEC) != 0 || pipe2(err_pipe, O_CLOEXEC) != 0)
        throw std::runtime_error("pipe failed");
    std::string terminal;
    if (out == output::terminal_stderr) {
        int master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
        if (master < 0 || grantpt(master) != 0 || unlockpt(master) != 0)
            throw std::runtime_error("no pseudo-terminal");
        // The name is copied before the fork because ptsname returns a pointer to storage it
        // reuses. The child opens the terminal by this name.
        terminal = ptsname(master);
        // The master takes the place of the pipe's read end, so drain handles both cases alike.
        // The pipe's write end is still closed by the parent below.
        close(err_pipe[0]);
        err_pipe[0] = master;
    }
    pid_t pid = fork();
    if (pid < 0) throw std::runtime_error("fork failed");
    if (pid == 0) {
        int null_fd = open("/dev/null", O_RDONLY);
        dup2(null_fd, 0);
        int unread[2];
        if (out == output::closed_pipe) {
            if (pipe(unread) != 0) _exit(126);
            // With the only read end closed, a write to standard output meets SIGPIPE or EPIPE.
            // The captured out stays empty in this mode, as nothing is connected to out_pipe.
            close(unread[0]);
            dup2(unread[1], 1);
        } else {
            dup2(out_pipe[1], 1);
        }
        if (out == output::terminal_stderr) {
            int slave = open(terminal.c_str(), O_RDWR | O_NOCTTY);
            if (slave < 0) _exit(126);
            dup2(slave, 2);
        } else {
            dup2(err_pipe[1], 2);
        }
        // The change of directory comes before execvp, so a relative program path containing a
        // slash is resolved from cwd. An empty cwd keeps the caller's directory.
        if (!cwd.empty() && chdir(cwd.c_str()) != 0) _exit(126);
        // putenv stores the pointer itself, not a copy; the strings live in the child's memory
        // until execvp replaces it. A later entry with the same name wins.
        for (const std::string& entry : env)
            putenv(const_cast<char*>(entry.c_str()));
        // execvp returns only on failure. As in a shell, 127 then stands for a command that could
        // not be started, and 126 above for a setup step that failed.
        execvp(cargv[0], cargv.data());
        _exit(127);
    }
    // The parent has to drop its write ends before draining, or the pipes would never report end
    // of file.
    close(out_pipe[1]);
    close(err_pipe[1]);
    run_result r;
    // Draining comes before waitpid: a child blocked on a full pipe would never exit, and both
    // sides would wait for each other.
    drain(out_pipe[0], err_pipe[0], r);
    int wstatus = 0;
    while (waitpid(pid, &wstatus, 0) < 0 && errno == EINTR) {
    }
    // Death by a signal gives -1, which no exit status can equal, since those run from 0 to 255.
    r.status = WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : -1;
    return r;
}

// "command -v" is built into the shell, so it needs sh to run it. The name goes into the script
// unquoted and must be one plain word.
bool installed(const std::string& tool) {
    return run_command({"sh", "-c", "command -v " + tool}).status == 0;
}

// Compares with the soft limit, in bytes. With a limit of 1048576, a file of 1048576 bytes passes
// and one of 1048577 gets the message. A failing getrlimit counts as no limit.
std::string file_size_limit_refuses(std::uint64_t bytes) {
    rlimit limit{};
    if (getrlimit(RLIMIT_FSIZE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY ||
        bytes <= limit.rlim_cur)
        return "";
    return "the file-size limit (ulimit -f) of " + std::to_string(limit.rlim_cur) +
           " bytes is below the " + std::to_string(bytes) + " bytes of this test's files";
}

run_result run_conf(const std::vector<std::string>& args, const fs::path& cwd, const env_list& env,
                    output out) {
    return run_program("KELVO_CONF", args, cwd, build::under_test, env, out);
}

run_result run_unconf(const std::vector<std::string>& args, const fs::path& cwd,
                      const env_list& env, output out) {
    return run_program("KELVO_UNCONF", args, cwd, build::under_test, env, out);
}

namespace {

// The runner's first argument selects the program, so {"a", "b"} for conf becomes "conf a b" after
// the runner's path.
run_result run_in_process(const char* program, const std::vector<std::string>& args,
                          const fs::path& cwd, const env_list& env, output out) {
    std::vector<std::string> argv{program};
    argv.insert(argv.end(), args.begin(), args.end());
    return run_program("KELVO_FAULT_RUNNER", argv, cwd, build::under_test, env, out);
}

} // namespace

run_result run_conf_in_process(const std::vector<std::string>& args, const fs::path& cwd,
                               const env_list& env, output out) {
    return run_in_process("conf", args, cwd, env, out);
}

run_result run_unconf_in_process(const std::vector<std::string>& args, const fs::path& cwd,
                                 const env_list& env, output out) {
    return run_in_process("unconf", args, cwd, env, out);
}

// Asks a program of the build under test instead of calling strerror here, because an arm64 build
// may carry a C library with other wording. The output is returned untrimmed.
std::string error_text(int errnum) {
    run_result r = run_program("KELVO_ERRTEXT", {std::to_string(errnum)}, {}, build::under_test);
    if (r.status != 0) throw std::runtime_error("kelvo-errtext failed");
    return r.out;
}

std::string sys_error(const std::string& text, int errnum) {
    return text + ": " + error_text(errnum) + "\n";
}

scratch_dir::scratch_dir() {
    std::string tmpl = (fs::temp_directory_path() / "kelvo-test-XXXXXX").string();
    // mkdtemp replaces the trailing X characters in place, so it needs the string's own buffer.
    if (!mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
    path_ = fs::canonical(tmpl);
}

scratch_dir::~scratch_dir() {
    // The error_code overloads keep a failed cleanup from throwing out of the destructor.
    std::error_code ec;
    // A test may leave a directory without write or search permission behind.
    fs::permissions(path_, fs::perms::owner_all, fs::perm_options::add, ec);
    fs::remove_all(path_, ec);
}

small_tmpfs::small_tmpfs(const fs::path& where, const char* size) : where_(where) {
    fs::create_directories(where);
    std::string opts = std::string("size=") + size;
    // Without root the mount is not even tried, and where stays an ordinary directory. MNT_DETACH
    // in the destructor lets the unmount succeed even if a file in it is still open.
    mounted_ = geteuid() == 0 && mount("tmpfs", where.c_str(), "tmpfs", 0, opts.c_str()) == 0;
}

small_tmpfs::~small_tmpfs() {
    if (mounted_) umount2(where_.c_str(), MNT_DETACH);
}

overlay_mount::overlay_mount(const fs::path& where, const std::string& more) : where_(where) {
    for (const char* d : {"lower", "upper", "work", "merged"})
        fs::create_directories(where / d);
    if (geteuid() != 0) {
        why_not_ = "mounting an overlay needs root";
        return;
    }
    // overlayfs requires upperdir and workdir on the same filesystem, which holds here as both lie
    // below where. The extra options follow directly, hence their leading comma.
    const std::string options = "lowerdir=" + lower().string() + ",upperdir=" + upper().string() +
                                ",workdir=" + (where / "work").string() + more;
    if (mount("overlay", merged().c_str(), "overlay", 0, options.c_str()) != 0)
        why_not_ = std::string("overlayfs cannot be mounted here: ") + std::strerror(errno);
}

overlay_mount::~overlay_mount() {
    // An empty why_not_ doubles as the record that the mount exists, so each failure path has to
    // fill it.
    if (why_not_.empty()) umount2(merged().c_str(), MNT_DETACH);
}

bind_mount::bind_mount(const fs::path& from, const fs::path& where) : where_(where) {
    fs::create_directories(from);
    fs::create_directories(where);
    if (geteuid() != 0)
        why_not_ = "a bind mount needs root";
    else if (mount(from.c_str(), where.c_str(), nullptr, MS_BIND, nullptr) != 0)
        why_not_ = std::string("a bind mount is not permitted here: ") + std::strerror(errno);
}

bind_mount::~bind_mount() {
    if (why_not_.empty()) umount2(where_.c_str(), MNT_DETACH);
}

loop_device::loop_device(const fs::path& backing, bool partitioned) {
    if (geteuid() != 0) return;
    std::vector<std::string> argv{"losetup", "-f", "--show"};
    if (partitioned) argv.push_back("-P");
    argv.push_back(backing.string());
    run_result r = run_command(argv);
    if (r.status != 0) return;
    // losetup --show prints the chosen device on a line: "/dev/loop3\n" becomes "/dev/loop3".
    device_ = r.out.substr(0, r.out.find('\n'));
    // Some kernels attach the device without reading its table; partx adds the partitions it
    // finds, as the kernel would have.
    const std::string name = fs::path(device_).filename().string();
    // For loop3 this looks for /sys/block/loop3/loop3p1. Running partx only when it is absent
    // avoids adding partitions the kernel already has.
    if (partitioned && !fs::exists("/sys/block/" + name + "/" + name + "p1"))
        run_command({"partx", "-a", device_});
}

loop_device::loop_device(const fs::path& backing, std::uint64_t offset, std::uint64_t size) {
    if (geteuid() != 0) return;
    run_result r = run_command({"losetup", "-f", "--show", "-o", std::to_string(offset),
                                "--sizelimit", std::to_string(size), backing.string()});
    if (r.status == 0) device_ = r.out.substr(0, r.out.find('\n'));
}

loop_device::~loop_device() {
    if (!device_.empty()) run_command({"losetup", "-d", device_});
}

added_partition::added_partition(const std::string& disk, std::uint64_t start,
                                 std::uint64_t sectors)
    : disk_(disk) {
    if (run_command({"addpart", disk, "1", std::to_string(start), std::to_string(sectors)})
            .status != 0)
        return;
    // Set before the wait for the node, so the destructor removes the partition even if no node
    // appears and device_ stays empty.
    added_ = true;
    // The node comes from devtmpfs, which may take a moment.
    const std::string node = disk + "p1";
    struct stat st;
    // At most 200 waits of 10 ms, about 2 seconds.
    for (int tries = 0; tries < 200; ++tries) {
        if (stat(node.c_str(), &st) == 0 && S_ISBLK(st.st_mode)) {
            device_ = node;
            return;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

added_partition::~added_partition() {
    if (added_) run_command({"delpart", disk_, "1"});
}

void write_file(const fs::path& path, const std::string& content) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(content.data(), static_cast<std::streamsize>(content.size()));
    // This covers a failed open as well, since a stream that did not open stays failed through the
    // write.
    if (!out) throw std::runtime_error("cannot write " + path.string());
}

std::string read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) throw std::runtime_error("cannot read " + path.string());
    std::ostringstream s;
    // Reads up to the end of file without asking for a size, so files under /proc that report size
    // zero come back whole. An empty file gives an empty string.
    s << in.rdbuf();
    return s.str();
}

// Returns fewer bytes where the file ends early: 100 bytes from offset 950 of a 1000-byte file
// give 50. Unlike the overload above, a file that cannot be opened gives an empty string and no
// exception.
std::string read_file(const fs::path& path, std::uint64_t offset, std::size_t length) {
    std::ifstream in(path, std::ios::binary);
    in.seekg(static_cast<std::streamoff>(offset));
    std::string s(length, '\0');
    in.read(s.data(), static_cast<std::streamsize>(length));
    s.resize(static_cast<std::size_t>(in.gcount()));
    return s;
}

// Keys are relative to root, such as "files/f", so the trees of two directories can be compared
// directly.
std::map<std::string, std::string> tree(const fs::path& root) {
    std::map<std::string, std::string> t;
    for (const auto& e : fs::recursive_directory_iterator(root))
        t[e.path().lexically_relative(root).string()] =
            e.is_directory() ? "/" : read_file(e.path());
    return t;
}

std::string section(const std::string& out, const std::string& from, const std::string& to) {
    std::size_t start = out.find(from);
    // The search for `to` begins at the start of `from`, not after it, and a missing `from` passes
    // on as npos, so one check serves both. In "x A 1 B", the section from "A" to "B" is "A 1 ".
    std::size_t end = start == std::string::npos ? start : out.find(to, start);
    if (end == std::string::npos)
        throw std::runtime_error("no '" + from + "' followed by '" + to + "' in the output");
    return out.substr(start, end - start);
}

std::string trimmed(const std::string& s) {
    // For "  a b\t" b is 2 and e is 4, giving the 3 characters "a b". Text of blanks alone has no
    // first character to find and gives "". Newlines are kept.
    std::size_t b = s.find_first_not_of(" \t"), e = s.find_last_not_of(" \t");
    return b == std::string::npos ? "" : s.substr(b, e - b + 1);
}

// A linear congruential generator whose arithmetic wraps at 32 bits. It yields the top byte
// because the low bits of such a generator repeat after short periods. With one seed, a shorter
// pattern is a prefix of a longer one. Seed 0 starts from x = 1, and its first byte is 1103527590
// >> 24 = 65.
std::string pattern(std::size_t n, unsigned seed) {
    std::string s(n, '\0');
    std::uint32_t x = seed * 2654435761u + 1;
    for (std::size_t i = 0; i < n; ++i) {
        x = x * 1103515245u + 12345u;
        s[i] = static_cast<char>(x >> 24);
    }
    return s;
}

fs::path make_conf_dir(const fs::path& dir, const std::string& boot_conf) {
    fs::create_directories(dir / "files");
    write_file(dir / "boot.conf", boot_conf);
    return dir;
}

// The file names have to match those in minimal_slot. Different seeds make swapped images show up
// in a comparison.
fs::path make_minimal_conf(const fs::path& dir, minimal_sizes sizes) {
    make_conf_dir(dir, minimal_slot);
    write_file(dir / "k", pattern(sizes.kernel, 1));
    write_file(dir / "a", pattern(sizes.atf, 2));
    write_file(dir / "d", device_tree(sizes.dtb, 3));
    return dir;
}

// The magic counts towards n: 100 gives 4 bytes of magic and 96 of pattern, and 2 gives just the
// first two bytes of the magic.
std::string device_tree(std::size_t n, unsigned seed) {
    std::string magic("\xd0\x0d\xfe\xed", 4);
    return n <= magic.size() ? magic.substr(0, n) : magic + pattern(n - magic.size(), seed);
}

} // namespace kt
