// Test-only fault injection, preloaded into the host programs. A rule names the calls it acts
// on by what they touch, not by their place in the run, so that a new call elsewhere in a
// program moves no row of a fault table.
//
// KELVO_FAULT holds rules separated by commas, each
//
//     functions[@what[+OFF]][#n]:action
//
//   functions  one function name, or several joined by '|', whose calls are counted together
//   what       the file the call acts on: the end of its absolute path, in whole components
//              ("out.img", "conf/boot.conf", "out/files/f"), or stdin, stdout or stderr for
//              descriptors 0 to 2; without it, any file. A name also stands for the new file
//              that replaces it, ".kelvo-conf.out.img.XXXXXX" (".card.d.XXXXXX" for a
//              depfile) beside it or a file without a name in its directory, so a row means
//              the same write whether the image file is written in place or replaced
//   +OFF       only calls whose first byte in that file is at the decimal byte offset OFF, so
//              that a row keeps meaning one write however the writes around it are split:
//              "pwrite@out.img+0#2" is the second pwrite to out.img that starts at byte 0.
//              Only pread, pwrite and copy_file_range carry an offset: a rule with +OFF names
//              those alone, and gives what, whose last '+' starts OFF. For copy_file_range the
//              offset is in the file what matched, the target or the source; a copy without
//              an offset pointer starts at the descriptor's current position.
//   #n         only the nth matching call, from 1 (with +OFF, counting only calls at OFF);
//              without it, every matching call
//   action     an errno name such as ENOSPC (or its number): the call fails with it;
//              short: the call moves half of the bytes asked for;
//              kill: the process is killed with SIGKILL just before the call;
//              run: the shell command in KELVO_FAULT_RUN runs just before the call, which
//              then goes ahead
//
// KELVO_FAULT_TRACE=1 lists every call the library sees on standard error, one line each:
// "fault-trace: write@/tmp/x/out.img#3" is the third write to that file, and the part after
// "fault-trace: " (with the path shortened at will) is the key of a rule for that call. A call
// with an offset also gets its key by offset, counted over the calls of that function to that
// file at that offset: "fault-trace: pwrite@/tmp/x/out.img#7 pwrite@/tmp/x/out.img+0#2" is the
// seventh pwrite to the file and the second to start at byte 0. A copy_file_range line then
// also gives the source's key by offset. KELVO_FAULT_TRACE=bytes traces the same, and ends
// the line of each pread, pwrite and copy_file_range with " bytes=N", the count it asked for,
// and a pwrite's with " head=HH..", its first (at most 8) bytes in hex, so that a test can
// tell which bytes of a file each write touched and whether it wrote a magic.
//
// Calls made inside the C library are not seen (printf's own writes, fopen's open), so only the
// programs' own calls count.

#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <map>
#include <string>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace {

enum class action { fail, shorten, kill, run };

struct rule {
    std::vector<std::string> functions;
    std::string what;
    bool at_offset = false;
    unsigned long long offset = 0;
    long nth = 0;
    long seen = 0;
    action act = action::fail;
    int error = 0;
};

struct settings {
    bool active = false;
    bool trace = false;
    bool trace_bytes = false;
    std::vector<rule> rules;
    std::map<std::string, long> traced; // calls so far, by "function@subject[+offset]"
};

// A file a call touches, and where in it the call starts, for calls that say.
struct place {
    std::string subject;
    bool has_offset = false;
    unsigned long long offset = 0;
};

bool carries_offset(const std::string& function) {
    return function == "pread" || function == "pwrite" || function == "copy_file_range";
}

int errno_named(const std::string& name) {
    static const struct {
        const char* name;
        int value;
    } names[] = {
        {"ENOSPC", ENOSPC}, {"EIO", EIO},       {"EXDEV", EXDEV},     {"EINVAL", EINVAL},
        {"ENOSYS", ENOSYS}, {"EACCES", EACCES}, {"ENOENT", ENOENT},   {"EROFS", EROFS},
        {"EBADF", EBADF},   {"ENOMEM", ENOMEM}, {"EEXIST", EEXIST},   {"EPERM", EPERM},
        {"EPIPE", EPIPE},   {"ENOLCK", ENOLCK}, {"EMLINK", EMLINK},   {"ELOOP", ELOOP},
        {"EINTR", EINTR},   {"EAGAIN", EAGAIN}, {"ENOTDIR", ENOTDIR}, {"EOPNOTSUPP", EOPNOTSUPP}};
    for (const auto& n : names)
        if (name == n.name) return n.value;
    return std::atoi(name.c_str());
}

std::vector<std::string> split(const std::string& text, char sep) {
    std::vector<std::string> parts;
    std::size_t pos = 0;
    for (;;) {
        std::size_t end = text.find(sep, pos);
        parts.push_back(text.substr(pos, end == std::string::npos ? std::string::npos : end - pos));
        if (end == std::string::npos) return parts;
        pos = end + 1;
    }
}

// A rule that cannot be read ends the run at once: a test must not pass because its fault was
// silently never injected.
[[noreturn]] void bad_rule(const std::string& text) {
    std::string msg = "kelvo-fault: cannot read the rule '" + text + "'\n";
    syscall(SYS_write, 2, msg.data(), msg.size());
    _exit(99);
}

// Whole decimal numbers only: "#2+0" must not pass for "#2" with the rest lost.
bool decimal(const std::string& digits, unsigned long long& value) {
    if (digits.empty() || digits.size() > 18 ||
        digits.find_first_not_of("0123456789") != std::string::npos)
        return false;
    value = std::strtoull(digits.c_str(), nullptr, 10);
    return true;
}

rule parse_rule(const std::string& text) {
    std::size_t colon = text.rfind(':');
    if (colon == std::string::npos || colon == 0) bad_rule(text);
    std::string key = text.substr(0, colon), what = text.substr(colon + 1);
    rule r;
    if (what == "short")
        r.act = action::shorten;
    else if (what == "kill")
        r.act = action::kill;
    else if (what == "run")
        r.act = action::run;
    else if ((r.error = errno_named(what)) <= 0)
        bad_rule(text);
    std::size_t hash = key.find('#');
    if (hash != std::string::npos) {
        unsigned long long nth = 0;
        if (!decimal(key.substr(hash + 1), nth) || nth == 0) bad_rule(text);
        r.nth = static_cast<long>(nth);
        key.resize(hash);
    }
    std::size_t at = key.find('@');
    if (at != std::string::npos) {
        r.what = key.substr(at + 1);
        key.resize(at);
    }
    if (key.find('+') != std::string::npos) bad_rule(text); // an offset needs the file it is in
    std::size_t plus = r.what.rfind('+');
    if (plus != std::string::npos) {
        if (!decimal(r.what.substr(plus + 1), r.offset)) bad_rule(text);
        r.what.resize(plus);
        if (r.what.empty()) bad_rule(text);
        r.at_offset = true;
    }
    r.functions = split(key, '|');
    if (r.at_offset)
        for (const std::string& f : r.functions)
            if (!carries_offset(f)) bad_rule(text); // such a call would never match
    return r;
}

// The command runs without this library: its own calls are not the program's. Not through
// system(), which ignores SIGINT in the caller while the command runs: a command that
// interrupts the program (kill -INT $PPID) would go unseen.
void run_command() {
    const char* command = std::getenv("KELVO_FAULT_RUN");
    if (command == nullptr) return;
    std::string preload = std::getenv("LD_PRELOAD") ? std::getenv("LD_PRELOAD") : "";
    unsetenv("LD_PRELOAD");
    pid_t pid = fork();
    if (pid == 0) {
        execl("/bin/sh", "sh", "-c", command, static_cast<char*>(nullptr));
        _exit(127);
    }
    int status = -1;
    while (pid > 0 && waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    setenv("LD_PRELOAD", preload.c_str(), 1);
    if (pid < 0 || !WIFEXITED(status) || WEXITSTATUS(status) != 0)
        bad_rule("run: " + std::string(command));
}

settings load_settings() {
    settings s;
    const char* rules = std::getenv("KELVO_FAULT");
    const char* trace = std::getenv("KELVO_FAULT_TRACE");
    s.trace = trace && (std::strcmp(trace, "1") == 0 || std::strcmp(trace, "bytes") == 0);
    s.trace_bytes = trace && std::strcmp(trace, "bytes") == 0;
    if (rules && *rules)
        for (const std::string& text : split(rules, ','))
            s.rules.push_back(parse_rule(text));
    s.active = s.trace || !s.rules.empty();
    return s;
}

settings& current() {
    static settings s = load_settings();
    return s;
}

// Drops empty and "." components, so that the programs' spellings of one path compare equal.
std::string normalised(const std::string& path) {
    std::string out;
    for (const std::string& part : split(path, '/')) {
        if (part.empty() || part == ".") continue;
        out += "/" + part;
    }
    return out.empty() ? "/" : out;
}

std::string fd_path(int fd) {
    char link[64], target[PATH_MAX];
    std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
    ssize_t n = readlink(link, target, sizeof target - 1);
    return n < 0 ? "fd:" + std::to_string(fd) : std::string(target, static_cast<std::size_t>(n));
}

std::string fd_subject(int fd) {
    static const char* const standard[] = {"stdin", "stdout", "stderr"};
    return fd >= 0 && fd <= 2 ? standard[fd] : fd_path(fd);
}

std::string path_subject(int dir_fd, const char* path) {
    if (!path) return "";
    if (path[0] == '/') return normalised(path);
    std::string base;
    if (dir_fd == AT_FDCWD) {
        char cwd[PATH_MAX];
        base = getcwd(cwd, sizeof cwd) ? cwd : "";
    } else {
        base = fd_path(dir_fd);
    }
    return normalised(base + "/" + path);
}

std::string stream_subject(FILE* stream) {
    return stream ? fd_subject(fileno(stream)) : "";
}

bool ends_with_components(const std::string& subject, const std::string& what) {
    if (subject == what) return true;
    return subject.size() > what.size() &&
           subject.compare(subject.size() - what.size(), what.size(), what) == 0 &&
           subject[subject.size() - what.size() - 1] == '/';
}

// The name the file a call touches is known by: the path without " (deleted)", which a file
// removed, or one made without a name, has.
std::string known_as(const std::string& subject) {
    const std::string deleted = " (deleted)";
    return subject.ends_with(deleted) ? subject.substr(0, subject.size() - deleted.size())
                                      : subject;
}

// "/x/.kelvo-conf.out.img.AbC123" as "/x/out.img": the new file that will replace out.img, and
// "/x/.card.d.AbC123", the new depfile, as "/x/card.d".
std::string replaced_name(const std::string& subject) {
    std::size_t slash = subject.rfind('/');
    std::string name = subject.substr(slash + 1);
    const std::size_t suffix = 7; // ".XXXXXX"
    if (name.size() <= 1 + suffix || name[0] != '.' || name[name.size() - suffix] != '.') return "";
    const std::string own = ".kelvo-conf.";
    const std::size_t skipped = name.starts_with(own) ? own.size() : 1;
    return subject.substr(0, slash + 1) + name.substr(skipped, name.size() - skipped - suffix);
}

// A file made without a name (O_TMPFILE), "/x/#1234", which will be linked into /x.
bool unnamed(const std::string& subject) {
    std::size_t slash = subject.rfind('/');
    return slash != std::string::npos && subject.size() > slash + 2 && subject[slash + 1] == '#' &&
           subject.find_first_not_of("0123456789", slash + 2) == std::string::npos;
}

bool touches(const std::string& what, const std::string& subject_as_seen) {
    const std::string subject = known_as(subject_as_seen);
    if (what.empty() || ends_with_components(subject, what)) return true;
    // An unnamed file stands for any name in its directory, not for the directory itself: the
    // new image file it will be.
    if (unnamed(subject)) {
        const std::string dir = subject.substr(0, subject.rfind('/'));
        const std::string in_dir = dir + "/" + what.substr(what.rfind('/') + 1);
        return !ends_with_components(dir, what) && ends_with_components(in_dir, what);
    }
    std::string replaced = replaced_name(subject);
    return !replaced.empty() && ends_with_components(replaced, what);
}

struct verdict {
    bool fail = false;
    bool shorten = false;
    int error = 0;
};

std::string trace_key(const char* function, const place& p, bool by_offset) {
    std::string key = std::string(function) + "@" + p.subject;
    if (by_offset) key += "+" + std::to_string(p.offset);
    settings& s = current();
    return key + "#" + std::to_string(++s.traced[key]);
}

bool matches(const rule& r, const place& p) {
    return touches(r.what, p.subject) && (!r.at_offset || (p.has_offset && p.offset == r.offset));
}

// Decides what the call does. `other` is a second file the call touches (the source of a
// copy), which a rule may name instead.
verdict decide(const char* function, const place& main, const place& other = {},
               std::size_t count = 0, bool has_count = false, const void* written = nullptr) {
    settings& s = current();
    verdict v;
    if (!s.active) return v;
    if (s.trace) {
        std::string line = "fault-trace: " + trace_key(function, main, false);
        if (main.has_offset) line += " " + trace_key(function, main, true);
        if (other.has_offset) line += " " + trace_key(function, other, true);
        if (s.trace_bytes && has_count) line += " bytes=" + std::to_string(count);
        if (s.trace_bytes && written) {
            line += " head=";
            const auto* b = static_cast<const unsigned char*>(written);
            for (std::size_t i = 0; i < count && i < 8; ++i) {
                char hex[3];
                std::snprintf(hex, sizeof hex, "%02x", b[i]);
                line += hex;
            }
        }
        line += "\n";
        syscall(SYS_write, 2, line.data(), line.size());
    }
    for (rule& r : s.rules) {
        bool named = false;
        for (const std::string& f : r.functions)
            named = named || f == function;
        if (!named || !(matches(r, main) || (!other.subject.empty() && matches(r, other))))
            continue;
        ++r.seen;
        if (r.nth != 0 && r.seen != r.nth) continue;
        switch (r.act) {
        case action::kill:
            raise(SIGKILL);
            break;
        case action::run:
            run_command();
            break;
        case action::shorten:
            v.shorten = true;
            break;
        case action::fail:
            v.fail = true;
            v.error = r.error;
            break;
        }
    }
    return v;
}

verdict decide(const char* function, const std::string& subject, const std::string& other = "") {
    return decide(function, place{subject}, place{other});
}

template <typename Fn> Fn real(const char* name) {
    return reinterpret_cast<Fn>(dlsym(RTLD_NEXT, name));
}

#define REAL(name, type) static const auto real_##name = real<type>(#name)

// Fails the call as the verdict says: -1 (or the given value) with errno set.
#define FAIL_AS(v, ret_on_fail)                                                                    \
    if ((v).fail) {                                                                                \
        errno = (v).error;                                                                         \
        return ret_on_fail;                                                                        \
    }

std::size_t asked(const verdict& v, std::size_t n) {
    return v.shorten ? n / 2 : n;
}

mode_t mode_argument(int flags, va_list args) {
    return flags & (O_CREAT | O_TMPFILE) ? static_cast<mode_t>(va_arg(args, int)) : 0;
}

place at(int fd, long long off) {
    return {fd_subject(fd), off >= 0, static_cast<unsigned long long>(off)};
}

// Without an offset pointer a copy starts at the descriptor's position, asked of the real
// lseek so that the question is not taken for one of the program's calls.
place copy_place(int fd, const off64_t* off) {
    if (off != nullptr) return at(fd, *off);
    if (!current().active) return {}; // nothing will look at it
    static const auto real_lseek = real<off_t (*)(int, off_t, int)>("lseek");
    off_t pos = real_lseek(fd, 0, SEEK_CUR);
    return pos < 0 ? place{fd_subject(fd)} : at(fd, pos);
}

} // namespace

extern "C" {

// Descriptors.

ssize_t read(int fd, void* buf, size_t n) {
    REAL(read, ssize_t(*)(int, void*, size_t));
    verdict v = decide("read", fd_subject(fd));
    FAIL_AS(v, -1)
    return real_read(fd, buf, asked(v, n));
}

ssize_t __read_chk(int fd, void* buf, size_t n, size_t buflen) {
    REAL(__read_chk, ssize_t(*)(int, void*, size_t, size_t));
    verdict v = decide("read", fd_subject(fd));
    FAIL_AS(v, -1)
    return real___read_chk(fd, buf, asked(v, n), buflen);
}

ssize_t pread(int fd, void* buf, size_t n, off_t off) {
    REAL(pread, ssize_t(*)(int, void*, size_t, off_t));
    verdict v = decide("pread", at(fd, off), {}, n, true);
    FAIL_AS(v, -1)
    return real_pread(fd, buf, asked(v, n), off);
}

ssize_t pread64(int fd, void* buf, size_t n, off_t off) {
    REAL(pread64, ssize_t(*)(int, void*, size_t, off_t));
    verdict v = decide("pread", at(fd, off), {}, n, true);
    FAIL_AS(v, -1)
    return real_pread64(fd, buf, asked(v, n), off);
}

ssize_t __pread_chk(int fd, void* buf, size_t n, off_t off, size_t buflen) {
    REAL(__pread_chk, ssize_t(*)(int, void*, size_t, off_t, size_t));
    verdict v = decide("pread", at(fd, off), {}, n, true);
    FAIL_AS(v, -1)
    return real___pread_chk(fd, buf, asked(v, n), off, buflen);
}

ssize_t __pread64_chk(int fd, void* buf, size_t n, off_t off, size_t buflen) {
    REAL(__pread64_chk, ssize_t(*)(int, void*, size_t, off_t, size_t));
    verdict v = decide("pread", at(fd, off), {}, n, true);
    FAIL_AS(v, -1)
    return real___pread64_chk(fd, buf, asked(v, n), off, buflen);
}

ssize_t write(int fd, const void* buf, size_t n) {
    REAL(write, ssize_t(*)(int, const void*, size_t));
    verdict v = decide("write", fd_subject(fd));
    FAIL_AS(v, -1)
    return real_write(fd, buf, asked(v, n));
}

ssize_t pwrite(int fd, const void* buf, size_t n, off_t off) {
    REAL(pwrite, ssize_t(*)(int, const void*, size_t, off_t));
    verdict v = decide("pwrite", at(fd, off), {}, n, true, buf);
    FAIL_AS(v, -1)
    return real_pwrite(fd, buf, asked(v, n), off);
}

ssize_t pwrite64(int fd, const void* buf, size_t n, off_t off) {
    REAL(pwrite64, ssize_t(*)(int, const void*, size_t, off_t));
    verdict v = decide("pwrite", at(fd, off), {}, n, true, buf);
    FAIL_AS(v, -1)
    return real_pwrite64(fd, buf, asked(v, n), off);
}

ssize_t copy_file_range(int in, off64_t* in_off, int out, off64_t* out_off, size_t n,
                        unsigned flags) {
    REAL(copy_file_range, ssize_t(*)(int, off64_t*, int, off64_t*, size_t, unsigned));
    verdict v =
        decide("copy_file_range", copy_place(out, out_off), copy_place(in, in_off), n, true);
    FAIL_AS(v, -1)
    return real_copy_file_range(in, in_off, out, out_off, asked(v, n), flags);
}

off_t lseek(int fd, off_t off, int whence) {
    REAL(lseek, off_t(*)(int, off_t, int));
    verdict v = decide("lseek", fd_subject(fd));
    FAIL_AS(v, -1)
    return real_lseek(fd, off, whence);
}

off_t lseek64(int fd, off_t off, int whence) {
    REAL(lseek64, off_t(*)(int, off_t, int));
    verdict v = decide("lseek", fd_subject(fd));
    FAIL_AS(v, -1)
    return real_lseek64(fd, off, whence);
}

int fsync(int fd) {
    REAL(fsync, int (*)(int));
    verdict v = decide("fsync", fd_subject(fd));
    FAIL_AS(v, -1)
    return real_fsync(fd);
}

int fdatasync(int fd) {
    REAL(fdatasync, int (*)(int));
    verdict v = decide("fdatasync", fd_subject(fd));
    FAIL_AS(v, -1)
    return real_fdatasync(fd);
}

int ftruncate(int fd, off_t length) {
    REAL(ftruncate, int (*)(int, off_t));
    verdict v = decide("ftruncate", fd_subject(fd));
    FAIL_AS(v, -1)
    return real_ftruncate(fd, length);
}

int ftruncate64(int fd, off_t length) {
    REAL(ftruncate64, int (*)(int, off_t));
    verdict v = decide("ftruncate", fd_subject(fd));
    FAIL_AS(v, -1)
    return real_ftruncate64(fd, length);
}

int fchmod(int fd, mode_t mode) {
    REAL(fchmod, int (*)(int, mode_t));
    verdict v = decide("fchmod", fd_subject(fd));
    FAIL_AS(v, -1)
    return real_fchmod(fd, mode);
}

int fchown(int fd, uid_t owner, gid_t group) {
    REAL(fchown, int (*)(int, uid_t, gid_t));
    verdict v = decide("fchown", fd_subject(fd));
    FAIL_AS(v, -1)
    return real_fchown(fd, owner, group);
}

int flock(int fd, int operation) {
    REAL(flock, int (*)(int, int));
    verdict v = decide("flock", fd_subject(fd));
    FAIL_AS(v, -1)
    return real_flock(fd, operation);
}

// Returns its error instead of setting errno.
int posix_fadvise(int fd, off_t off, off_t len, int advice) {
    REAL(posix_fadvise, int (*)(int, off_t, off_t, int));
    verdict v = decide("posix_fadvise", fd_subject(fd));
    if (v.fail) return v.error;
    return real_posix_fadvise(fd, off, len, advice);
}

int posix_fadvise64(int fd, off_t off, off_t len, int advice) {
    REAL(posix_fadvise64, int (*)(int, off_t, off_t, int));
    verdict v = decide("posix_fadvise", fd_subject(fd));
    if (v.fail) return v.error;
    return real_posix_fadvise64(fd, off, len, advice);
}

int sync_file_range(int fd, off64_t off, off64_t len, unsigned flags) {
    REAL(sync_file_range, int (*)(int, off64_t, off64_t, unsigned));
    verdict v = decide("sync_file_range", fd_subject(fd));
    FAIL_AS(v, -1)
    return real_sync_file_range(fd, off, len, flags);
}

int fstat(int fd, struct stat* st) {
    REAL(fstat, int (*)(int, struct stat*));
    verdict v = decide("fstat", fd_subject(fd));
    FAIL_AS(v, -1)
    return real_fstat(fd, st);
}

int fstat64(int fd, struct stat64* st) {
    REAL(fstat64, int (*)(int, struct stat64*));
    verdict v = decide("fstat", fd_subject(fd));
    FAIL_AS(v, -1)
    return real_fstat64(fd, st);
}

// The request's argument is passed on as the one pointer that every request we see takes.
int ioctl(int fd, unsigned long request, ...) {
    REAL(ioctl, int (*)(int, unsigned long, ...));
    va_list args;
    va_start(args, request);
    void* arg = va_arg(args, void*);
    va_end(args);
    verdict v = decide("ioctl", fd_subject(fd));
    FAIL_AS(v, -1)
    return real_ioctl(fd, request, arg);
}

int close(int fd) {
    REAL(close, int (*)(int));
    verdict v = decide("close", fd_subject(fd));
    int r = real_close(fd); // the descriptor is gone either way, as on Linux
    FAIL_AS(v, -1)
    return r;
}

// Paths.

int open(const char* path, int flags, ...) {
    REAL(open, int (*)(const char*, int, ...));
    va_list args;
    va_start(args, flags);
    mode_t mode = mode_argument(flags, args);
    va_end(args);
    verdict v = decide("open", path_subject(AT_FDCWD, path));
    FAIL_AS(v, -1)
    return real_open(path, flags, mode);
}

int open64(const char* path, int flags, ...) {
    REAL(open64, int (*)(const char*, int, ...));
    va_list args;
    va_start(args, flags);
    mode_t mode = mode_argument(flags, args);
    va_end(args);
    verdict v = decide("open", path_subject(AT_FDCWD, path));
    FAIL_AS(v, -1)
    return real_open64(path, flags, mode);
}

int __open_2(const char* path, int flags) {
    REAL(__open_2, int (*)(const char*, int));
    verdict v = decide("open", path_subject(AT_FDCWD, path));
    FAIL_AS(v, -1)
    return real___open_2(path, flags);
}

int openat(int dir_fd, const char* path, int flags, ...) {
    REAL(openat, int (*)(int, const char*, int, ...));
    va_list args;
    va_start(args, flags);
    mode_t mode = mode_argument(flags, args);
    va_end(args);
    verdict v = decide("openat", path_subject(dir_fd, path));
    FAIL_AS(v, -1)
    return real_openat(dir_fd, path, flags, mode);
}

int openat64(int dir_fd, const char* path, int flags, ...) {
    REAL(openat64, int (*)(int, const char*, int, ...));
    va_list args;
    va_start(args, flags);
    mode_t mode = mode_argument(flags, args);
    va_end(args);
    verdict v = decide("openat", path_subject(dir_fd, path));
    FAIL_AS(v, -1)
    return real_openat64(dir_fd, path, flags, mode);
}

int __openat_2(int dir_fd, const char* path, int flags) {
    REAL(__openat_2, int (*)(int, const char*, int));
    verdict v = decide("openat", path_subject(dir_fd, path));
    FAIL_AS(v, -1)
    return real___openat_2(dir_fd, path, flags);
}

int mkdir(const char* path, mode_t mode) {
    REAL(mkdir, int (*)(const char*, mode_t));
    verdict v = decide("mkdir", path_subject(AT_FDCWD, path));
    FAIL_AS(v, -1)
    return real_mkdir(path, mode);
}

int mkdirat(int dir_fd, const char* path, mode_t mode) {
    REAL(mkdirat, int (*)(int, const char*, mode_t));
    verdict v = decide("mkdirat", path_subject(dir_fd, path));
    FAIL_AS(v, -1)
    return real_mkdirat(dir_fd, path, mode);
}

// A link is named by the link it creates.
int linkat(int old_dir, const char* old_path, int new_dir, const char* new_path, int flags) {
    REAL(linkat, int (*)(int, const char*, int, const char*, int));
    verdict v = decide("linkat", path_subject(new_dir, new_path), path_subject(old_dir, old_path));
    FAIL_AS(v, -1)
    return real_linkat(old_dir, old_path, new_dir, new_path, flags);
}

// A rename is named by the name it gives, so a rule for the target names its replacement.
int renameat(int old_dir, const char* old_path, int new_dir, const char* new_path) {
    REAL(renameat, int (*)(int, const char*, int, const char*));
    verdict v =
        decide("renameat", path_subject(new_dir, new_path), path_subject(old_dir, old_path));
    FAIL_AS(v, -1)
    return real_renameat(old_dir, old_path, new_dir, new_path);
}

int chdir(const char* path) {
    REAL(chdir, int (*)(const char*));
    verdict v = decide("chdir", path_subject(AT_FDCWD, path));
    FAIL_AS(v, -1)
    return real_chdir(path);
}

char* realpath(const char* path, char* resolved) {
    REAL(realpath, char* (*)(const char*, char*));
    verdict v = decide("realpath", path_subject(AT_FDCWD, path));
    FAIL_AS(v, nullptr)
    return real_realpath(path, resolved);
}

char* __realpath_chk(const char* path, char* resolved, size_t resolvedlen) {
    REAL(__realpath_chk, char* (*)(const char*, char*, size_t));
    verdict v = decide("realpath", path_subject(AT_FDCWD, path));
    FAIL_AS(v, nullptr)
    return real___realpath_chk(path, resolved, resolvedlen);
}

int stat(const char* path, struct stat* st) {
    REAL(stat, int (*)(const char*, struct stat*));
    verdict v = decide("stat", path_subject(AT_FDCWD, path));
    FAIL_AS(v, -1)
    return real_stat(path, st);
}

int stat64(const char* path, struct stat64* st) {
    REAL(stat64, int (*)(const char*, struct stat64*));
    verdict v = decide("stat", path_subject(AT_FDCWD, path));
    FAIL_AS(v, -1)
    return real_stat64(path, st);
}

DIR* opendir(const char* path) {
    REAL(opendir, DIR * (*)(const char*));
    verdict v = decide("opendir", path_subject(AT_FDCWD, path));
    FAIL_AS(v, nullptr)
    return real_opendir(path);
}

struct dirent* readdir(DIR* d) {
    REAL(readdir, struct dirent * (*)(DIR*));
    verdict v = decide("readdir", fd_subject(dirfd(d)));
    FAIL_AS(v, nullptr)
    return real_readdir(d);
}

struct dirent64* readdir64(DIR* d) {
    REAL(readdir64, struct dirent64 * (*)(DIR*));
    verdict v = decide("readdir", fd_subject(dirfd(d)));
    FAIL_AS(v, nullptr)
    return real_readdir64(d);
}

// Streams.

FILE* fopen(const char* path, const char* mode) {
    REAL(fopen, FILE * (*)(const char*, const char*));
    verdict v = decide("fopen", path_subject(AT_FDCWD, path));
    FAIL_AS(v, nullptr)
    return real_fopen(path, mode);
}

FILE* fopen64(const char* path, const char* mode) {
    REAL(fopen64, FILE * (*)(const char*, const char*));
    verdict v = decide("fopen", path_subject(AT_FDCWD, path));
    FAIL_AS(v, nullptr)
    return real_fopen64(path, mode);
}

FILE* fdopen(int fd, const char* mode) {
    REAL(fdopen, FILE * (*)(int, const char*));
    verdict v = decide("fdopen", fd_subject(fd));
    FAIL_AS(v, nullptr)
    return real_fdopen(fd, mode);
}

int vfprintf(FILE* stream, const char* format, va_list args) {
    REAL(vfprintf, int (*)(FILE*, const char*, va_list));
    verdict v = decide("vfprintf", stream_subject(stream));
    FAIL_AS(v, -1)
    return real_vfprintf(stream, format, args);
}

// Builds with _FORTIFY_SOURCE, as distributions make them, call the checking variant instead.
int __vfprintf_chk(FILE* stream, int flag, const char* format, va_list args) {
    REAL(__vfprintf_chk, int (*)(FILE*, int, const char*, va_list));
    verdict v = decide("vfprintf", stream_subject(stream));
    FAIL_AS(v, -1)
    return real___vfprintf_chk(stream, flag, format, args);
}

int fflush(FILE* stream) {
    REAL(fflush, int (*)(FILE*));
    verdict v = decide("fflush", stream_subject(stream));
    FAIL_AS(v, EOF)
    return real_fflush(stream);
}

int fclose(FILE* stream) {
    REAL(fclose, int (*)(FILE*));
    verdict v = decide("fclose", stream_subject(stream));
    int r = real_fclose(stream); // the stream is gone either way
    FAIL_AS(v, EOF)
    return r;
}

} // extern "C"
