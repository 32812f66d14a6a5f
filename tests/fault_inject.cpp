// Test-only fault injection, preloaded into the host programs. KELVO_FAULT holds rules
// "function:N:what" separated by commas: the Nth call (from 1) of the function fails with the
// errno named by what (ENOSPC, EIO, EXDEV...), or, with what "short", moves only half of the
// bytes asked for. Calls from inside the C library are not seen (printf's own writes, fopen's
// open), so each function counts only the programs' own calls.

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace {

struct rule {
    std::string function;
    long call;
    int error; // 0 for a short transfer
};

constexpr int max_rules = 8;
rule rules[max_rules];
int n_rules = -1;

int errno_named(const std::string& name) {
    static const struct {
        const char* name;
        int value;
    } names[] = {{"ENOSPC", ENOSPC}, {"EIO", EIO},       {"EXDEV", EXDEV},   {"EINVAL", EINVAL},
                 {"ENOSYS", ENOSYS}, {"EACCES", EACCES}, {"ENOENT", ENOENT}, {"EROFS", EROFS},
                 {"EBADF", EBADF},   {"ENOMEM", ENOMEM}, {"EEXIST", EEXIST}, {"EPERM", EPERM}};
    for (const auto& n : names)
        if (name == n.name)
            return n.value;
    return std::atoi(name.c_str());
}

void load_rules() {
    n_rules = 0;
    const char* setting = std::getenv("KELVO_FAULT");
    if (!setting)
        return;
    std::string all = setting;
    std::size_t pos = 0;
    while (pos < all.size() && n_rules < max_rules) {
        std::size_t end = all.find(',', pos);
        std::string one = all.substr(pos, end == std::string::npos ? std::string::npos : end - pos);
        pos = end == std::string::npos ? all.size() : end + 1;
        std::size_t c1 = one.find(':'), c2 = one.find(':', c1 + 1);
        if (c1 == std::string::npos || c2 == std::string::npos)
            continue;
        std::string what = one.substr(c2 + 1);
        rules[n_rules++] = {one.substr(0, c1), std::atol(one.substr(c1 + 1, c2 - c1 - 1).c_str()),
                            what == "short" ? 0 : errno_named(what)};
    }
}

// What the current call of the function must do: nothing (-1), fail (an errno) or go short (0).
int fault_for(const char* function) {
    if (n_rules < 0)
        load_rules();
    struct counter {
        const char* function;
        long calls;
    };
    static counter counters[32];
    long call = 0;
    for (counter& c : counters) {
        if (!c.function)
            c.function = function;
        if (std::strcmp(c.function, function) == 0) {
            call = ++c.calls;
            break;
        }
    }
    for (int i = 0; i < n_rules; ++i)
        if (rules[i].function == function && rules[i].call == call)
            return rules[i].error;
    return -1;
}

template <typename Fn> Fn real(const char* name) {
    return reinterpret_cast<Fn>(dlsym(RTLD_NEXT, name));
}

} // namespace

#define FAIL_OR_PASS(ret_on_fail)                                                                  \
    if (fault > 0) {                                                                               \
        errno = fault;                                                                             \
        return ret_on_fail;                                                                        \
    }

extern "C" {

ssize_t read(int fd, void* buf, size_t n) {
    int fault = fault_for("read");
    FAIL_OR_PASS(-1)
    return real<ssize_t (*)(int, void*, size_t)>("read")(fd, buf, fault == 0 ? n / 2 : n);
}

ssize_t write(int fd, const void* buf, size_t n) {
    int fault = fault_for("write");
    FAIL_OR_PASS(-1)
    return real<ssize_t (*)(int, const void*, size_t)>("write")(fd, buf, fault == 0 ? n / 2 : n);
}

ssize_t copy_file_range(int in, off64_t* in_off, int out, off64_t* out_off, size_t n,
                        unsigned flags) {
    int fault = fault_for("copy_file_range");
    FAIL_OR_PASS(-1)
    return real<ssize_t (*)(int, off64_t*, int, off64_t*, size_t, unsigned)>("copy_file_range")(
        in, in_off, out, out_off, fault == 0 ? n / 2 : n, flags);
}

off_t lseek(int fd, off_t off, int whence) {
    int fault = fault_for("lseek");
    FAIL_OR_PASS(-1)
    return real<off_t (*)(int, off_t, int)>("lseek")(fd, off, whence);
}

int fsync(int fd) {
    int fault = fault_for("fsync");
    FAIL_OR_PASS(-1)
    return real<int (*)(int)>("fsync")(fd);
}

int close(int fd) {
    int fault = fault_for("close");
    if (fault > 0) {
        real<int (*)(int)>("close")(fd); // the descriptor is gone either way, as on Linux
        errno = fault;
        return -1;
    }
    return real<int (*)(int)>("close")(fd);
}

int open(const char* path, int flags, ...) {
    mode_t mode = 0;
    if (flags & (O_CREAT | O_TMPFILE)) {
        va_list args;
        va_start(args, flags);
        mode = va_arg(args, mode_t);
        va_end(args);
    }
    int fault = fault_for("open");
    FAIL_OR_PASS(-1)
    return real<int (*)(const char*, int, ...)>("open")(path, flags, mode);
}

int mkdir(const char* path, mode_t mode) {
    int fault = fault_for("mkdir");
    FAIL_OR_PASS(-1)
    return real<int (*)(const char*, mode_t)>("mkdir")(path, mode);
}

int chdir(const char* path) {
    int fault = fault_for("chdir");
    FAIL_OR_PASS(-1)
    return real<int (*)(const char*)>("chdir")(path);
}

char* realpath(const char* path, char* resolved) {
    int fault = fault_for("realpath");
    FAIL_OR_PASS(nullptr)
    return real<char* (*)(const char*, char*)>("realpath")(path, resolved);
}

int stat(const char* path, struct stat* st) {
    int fault = fault_for("stat");
    FAIL_OR_PASS(-1)
    return real<int (*)(const char*, struct stat*)>("stat")(path, st);
}

DIR* opendir(const char* path) {
    int fault = fault_for("opendir");
    FAIL_OR_PASS(nullptr)
    return real<DIR* (*)(const char*)>("opendir")(path);
}

struct dirent* readdir(DIR* d) {
    int fault = fault_for("readdir");
    FAIL_OR_PASS(nullptr)
    return real<struct dirent* (*)(DIR*)>("readdir")(d);
}

FILE* fopen(const char* path, const char* mode) {
    int fault = fault_for("fopen");
    FAIL_OR_PASS(nullptr)
    return real<FILE* (*)(const char*, const char*)>("fopen")(path, mode);
}

int vfprintf(FILE* stream, const char* format, va_list args) {
    int fault = fault_for("vfprintf");
    FAIL_OR_PASS(-1)
    return real<int (*)(FILE*, const char*, va_list)>("vfprintf")(stream, format, args);
}

// Builds with _FORTIFY_SOURCE, as distributions make them, call the checking variants instead;
// they count as the plain functions.
ssize_t __read_chk(int fd, void* buf, size_t n, size_t buflen) {
    int fault = fault_for("read");
    FAIL_OR_PASS(-1)
    return real<ssize_t (*)(int, void*, size_t, size_t)>("__read_chk")(
        fd, buf, fault == 0 ? n / 2 : n, buflen);
}

char* __realpath_chk(const char* path, char* resolved, size_t resolvedlen) {
    int fault = fault_for("realpath");
    FAIL_OR_PASS(nullptr)
    return real<char* (*)(const char*, char*, size_t)>("__realpath_chk")(path, resolved,
                                                                         resolvedlen);
}

int __vfprintf_chk(FILE* stream, int flag, const char* format, va_list args) {
    int fault = fault_for("vfprintf");
    FAIL_OR_PASS(-1)
    return real<int (*)(FILE*, int, const char*, va_list)>("__vfprintf_chk")(stream, flag, format,
                                                                             args);
}

int fflush(FILE* stream) {
    int fault = fault_for("fflush");
    FAIL_OR_PASS(EOF)
    return real<int (*)(FILE*)>("fflush")(stream);
}

int fclose(FILE* stream) {
    int fault = fault_for("fclose");
    int r = real<int (*)(FILE*)>("fclose")(stream); // the stream is gone either way
    FAIL_OR_PASS(EOF)
    return r;
}

} // extern "C"
