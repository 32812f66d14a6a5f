// Loaded into the programs by the benchmark (LD_PRELOAD) to time the system-wide sync they end
// with apart from their copying. Appends the sync's duration in nanoseconds to the file named
// by KELVO_BENCH_SYNC_LOG.

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <dlfcn.h>

extern "C" void sync() {
    using sync_fn = void (*)();
    static auto real_sync = reinterpret_cast<sync_fn>(dlsym(RTLD_NEXT, "sync"));
    timespec start, end;
    clock_gettime(CLOCK_MONOTONIC, &start);
    real_sync();
    clock_gettime(CLOCK_MONOTONIC, &end);
    if (const char* log = std::getenv("KELVO_BENCH_SYNC_LOG")) {
        if (std::FILE* f = std::fopen(log, "a")) {
            long long ns = (end.tv_sec - start.tv_sec) * 1000000000LL + (end.tv_nsec - start.tv_nsec);
            std::fprintf(f, "%lld\n", ns);
            std::fclose(f);
        }
    }
}
