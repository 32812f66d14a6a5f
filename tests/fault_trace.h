#pragma once

// The traces of the calls a program makes, read back call by call: the fault library's of every
// system call a host program makes (KELVO_FAULT_TRACE, see fault_inject.cpp), and the device's
// of the calls a program run in process makes to its target (see fault_device.h).

#include "harness.h"

#include <cstdint>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

namespace kt {

// The environment that traces every call: how is "1", or "bytes" for the bytes of each too.
inline env_list traced(const char* how) {
    env_list env = with_faults("");
    env.push_back(std::string("KELVO_FAULT_TRACE=") + how);
    return env;
}

// One call to a file as the trace shows it.
struct traced_call {
    std::string function;
    std::uint64_t offset = 0; // of a pread, pwrite or copy_file_range; a device's read, write, copy
    std::uint64_t bytes = 0;  // with KELVO_FAULT_TRACE=bytes, and always of a device
    std::string head;         // of a pwrite with KELVO_FAULT_TRACE=bytes, a device's write, in hex
};

// The calls to the file at path, in the order they were made.
inline std::vector<traced_call> calls_to(const std::string& trace, const std::string& path) {
    static const std::regex line(
        R"(^fault-trace: (\w+)@(\S+)#\d+(?: \S+\+(\d+)#\d+)?(?: \S+\+\d+#\d+)?(?: bytes=(\d+))?(?: head=([0-9a-f]*))?$)");
    std::vector<traced_call> calls;
    std::istringstream in(trace);
    for (std::string text; std::getline(in, text);) {
        std::smatch m;
        if (!std::regex_match(text, m, line) || m[2] != path) continue;
        calls.push_back({m[1], m[3].matched ? std::stoull(m[3]) : 0,
                         m[4].matched ? std::stoull(m[4]) : 0, m[5]});
    }
    return calls;
}

// The calls of the device, in the order they were made.
inline std::vector<traced_call> device_calls(const std::string& trace) {
    static const std::regex line(
        R"(^device: ([\w-]+)(?:\+(\d+) bytes=(\d+))?(?: head=([0-9a-f]*))?$)");
    std::vector<traced_call> calls;
    std::istringstream in(trace);
    for (std::string text; std::getline(in, text);) {
        std::smatch m;
        if (!std::regex_match(text, m, line)) continue;
        calls.push_back({m[1], m[2].matched ? std::stoull(m[2]) : 0,
                         m[3].matched ? std::stoull(m[3]) : 0, m[4]});
    }
    return calls;
}

} // namespace kt
