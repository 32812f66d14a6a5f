// Runs one of the programs in process over a device that fails chosen calls, so that the fault
// tests reach the programs of any build, the arm64 one under its emulator too:
//
//     kelvo-fault-run conf|unconf ARGS... [";" conf|unconf ARGS...]...
//
// Runs given after ";" follow in the same process, as a fuzz target's many runs do: each ends
// by returning its status, and the descriptors it left open are closed before the next. The status
// is the last run's; each earlier run's is told on standard error as "kelvo-fault-run: status N".
//
// KELVO_DEVICE_FAULT holds the rules (see fault_device.h), KELVO_DEVICE_FAULT_RUN the command
// a "run" rule runs; KELVO_DEVICE_TRACE=1 lists every call of the device on standard error.
// Each device a run opens meets the rules anew, counted on its own: the old image file that a
// full write replaces is read through one of its own, before the new file's.

#include "conf/run.h"
#include "fault_device.h"
#include "unconf/run.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <unistd.h>
#include <vector>

namespace {

std::string env(const char* name) {
    const char* v = std::getenv(name);
    return v ? v : "";
}

bool names_a_program(const char* arg) {
    return std::strcmp(arg, "conf") == 0 || std::strcmp(arg, "unconf") == 0;
}

} // namespace

int main(int ac, char** av) {
    std::vector<std::vector<char*>> runs;
    for (int i = 1; i < ac; ++i) {
        if (runs.empty() || std::strcmp(av[i], ";") == 0) {
            if (std::strcmp(av[i], ";") == 0) ++i;
            if (i == ac || !names_a_program(av[i])) {
                std::fprintf(stderr, "usage: kelvo-fault-run conf|unconf ARGS... [; ...]\n");
                return 99;
            }
            runs.emplace_back();
        }
        runs.back().push_back(av[i]);
    }
    if (runs.empty()) {
        std::fprintf(stderr, "usage: kelvo-fault-run conf|unconf ARGS... [; ...]\n");
        return 99;
    }
    std::vector<kt::device_rule> rules;
    try {
        rules = kt::parse_device_rules(env("KELVO_DEVICE_FAULT"));
    } catch (const std::invalid_argument& e) {
        std::fprintf(stderr, "kelvo-fault-run: %s\n", e.what());
        return 99;
    }
    const std::string command = env("KELVO_DEVICE_FAULT_RUN");
    const bool trace = env("KELVO_DEVICE_TRACE") == "1";
    const os::device_wrapper wrap = [&](std::unique_ptr<os::device> d) {
        return std::make_unique<kt::fault_device>(std::move(d), rules, command, trace);
    };
    int status = 0;
    for (std::size_t n = 0; n < runs.size(); ++n) {
        if (n > 0) std::fprintf(stderr, "kelvo-fault-run: status %d\n", status);
        std::vector<char*>& args = runs[n];
        const int first_free = dup(0);
        close(first_free);
        args.push_back(nullptr);
        const int count = static_cast<int>(args.size() - 1);
        const bool conf = std::strcmp(args[0], "conf") == 0;
        status = conf ? conf::run(count, args.data(), wrap) : unconf::run(count, args.data(), wrap);
        std::fflush(stdout);
        close_range(static_cast<unsigned>(first_free), ~0u, 0);
    }
    return status;
}
