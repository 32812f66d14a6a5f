// Loaded into the programs by the benchmark (LD_PRELOAD) to time their flushes to storage (the
// fdatasync and fsync of the target and of its directory) apart from their copying. Appends
// each flush's duration in nanoseconds to the file named by KELVO_BENCH_SYNC_LOG.

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <dlfcn.h>

namespace {

long long now_ns() {
    timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return t.tv_sec * 1000000000LL + t.tv_nsec;
}

void log_flush(long long ns) {
    if (const char* log = std::getenv("KELVO_BENCH_SYNC_LOG")) {
        if (std::FILE* f = std::fopen(log, "a")) {
            std::fprintf(f, "%lld\n", ns);
            std::fclose(f);
        }
    }
}

template <typename Fn> Fn real(const char* name) {
    return reinterpret_cast<Fn>(dlsym(RTLD_NEXT, name));
}

} // namespace

extern "C" int fsync(int fd) {
    static auto real_fsync = real<int (*)(int)>("fsync");
    long long start = now_ns();
    int r = real_fsync(fd);
    log_flush(now_ns() - start);
    return r;
}

extern "C" int fdatasync(int fd) {
    static auto real_fdatasync = real<int (*)(int)>("fdatasync");
    long long start = now_ns();
    int r = real_fdatasync(fd);
    log_flush(now_ns() - start);
    return r;
}
