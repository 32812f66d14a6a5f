#pragma once

// A device that fails chosen calls of the device it wraps, for the fault tests that run the
// programs in process (fault_run.cpp), on the host and on the arm64 build alike. A rule names a
// call by what it does to the device, not by the system call that does it:
//
//     calls[+OFF][#n]:action
//
//   calls   one call, or several joined by '|', which are counted together: read, write, copy
//           (the device's side of a copy from or to a file), copy-file (the file's side of it),
//           flush, sync (the last flush, with the file's record), truncate or drop-cache
//           (before a read back from storage, which cannot fail)
//   +OFF    only calls that start at byte OFF of the device (read, write, copy and copy-file)
//   #n      only the nth matching call, from 1; without it, every matching call
//   action  an errno name (EIO, ENOSPC, ...) or number: the call fails with it, having moved
//           nothing; kill: the process is killed with SIGKILL just before the call; run: a
//           shell command runs just before the call, which then goes ahead
//
// Rules are separated by commas. With trace set, every call is listed on standard error as
// "device: write+0 bytes=67584 head=0000000000000000" (the head being the first, at most 8,
// bytes of a write in hex), "device: copy+67584 bytes=200000" or "device: flush".

#include "os/device.h"

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace kt {

struct device_rule {
    std::vector<std::string> calls;
    bool at_offset = false;
    std::uint64_t offset = 0;
    long nth = 0;
    enum { fail, kill, run } action = fail;
    int error = 0;
    long seen = 0;
};

// Throws std::invalid_argument for a rule it cannot read: a test must not pass because its
// fault was never injected.
std::vector<device_rule> parse_device_rules(const std::string& text);

class fault_device final : public os::device {
  public:
    fault_device(std::unique_ptr<os::device> inner, std::vector<device_rule> rules,
                 std::string command, bool trace)
        : inner_(std::move(inner)), rules_(std::move(rules)), command_(std::move(command)),
          trace_(trace) {}

    std::uint64_t size() const override { return inner_->size(); }
    os::read_result read_at(void* buf, std::size_t len, std::uint64_t offset) override;
    int write_at(const void* buf, std::size_t len, std::uint64_t offset) override;
    os::copy_result copy_from(int src, std::uint64_t src_offset, std::uint64_t offset,
                              std::uint64_t max) override;
    os::copy_result copy_to(int dst, std::uint64_t dst_offset, std::uint64_t offset,
                            std::uint64_t max) override;
    int flush() override;
    int sync() override;
    void drop_cache() override;
    int truncate(std::uint64_t length) override;

  private:
    void trace(const char* call, const std::uint64_t* offset, std::uint64_t bytes = 0,
               const void* written = nullptr) const;
    // The error the call fails with, or 0; runs or kills first where a rule says so.
    int meet(const char* call, const std::uint64_t* offset);

    std::unique_ptr<os::device> inner_;
    std::vector<device_rule> rules_;
    std::string command_;
    bool trace_;
};

} // namespace kt
