// Runs one of the programs in process over a device that fails chosen calls, so that the fault
// tests reach the programs of any build, the arm64 one under its emulator too:
//
//     kelvo-fault-run conf|unconf ARGS...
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

namespace {

std::string env(const char* name) {
    const char* v = std::getenv(name);
    return v ? v : "";
}

} // namespace

int main(int ac, char** av) {
    if (ac < 2 || (std::strcmp(av[1], "conf") != 0 && std::strcmp(av[1], "unconf") != 0)) {
        std::fprintf(stderr, "usage: kelvo-fault-run conf|unconf ARGS...\n");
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
    const bool conf = std::strcmp(av[1], "conf") == 0;
    return conf ? conf::run(ac - 1, av + 1, wrap) : unconf::run(ac - 1, av + 1, wrap);
}
