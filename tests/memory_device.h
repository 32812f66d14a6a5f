#pragma once

// A device in memory that keeps what was written since the last barrier apart from what is
// durable, and remembers each interval between two barriers: what a power cut could lose.

#include "os/device.h"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <unistd.h>
#include <vector>

namespace kt {

struct device_write {
    std::uint64_t offset;
    std::vector<std::uint8_t> bytes;
    std::uint64_t end() const { return offset + bytes.size(); }
};

// The writes between two barriers, in the order they were made.
using write_interval = std::vector<device_write>;

class memory_device final : public os::device {
  public:
    explicit memory_device(std::vector<std::uint8_t> bytes)
        : durable_(bytes), current_(std::move(bytes)) {}

    std::uint64_t size() const override { return current_.size(); }

    os::read_result read_at(void* buf, std::size_t len, std::uint64_t offset) override {
        std::size_t n =
            offset >= current_.size()
                ? 0
                : static_cast<std::size_t>(std::min<std::uint64_t>(len, current_.size() - offset));
        std::memcpy(buf, current_.data() + offset, n);
        return {n, 0};
    }

    int write_at(const void* buf, std::size_t len, std::uint64_t offset) override {
        if (offset + len > current_.size()) return ENOSPC;
        const auto* bytes = static_cast<const std::uint8_t*>(buf);
        std::copy(bytes, bytes + len, current_.begin() + static_cast<std::ptrdiff_t>(offset));
        pending_.push_back({offset, {bytes, bytes + len}});
        return 0;
    }

    os::copy_result copy_from(int src, std::uint64_t src_offset, std::uint64_t offset,
                              std::uint64_t max) override {
        std::vector<std::uint8_t> bytes(static_cast<std::size_t>(max));
        std::size_t n = 0;
        while (n < bytes.size()) {
            ssize_t r =
                pread(src, bytes.data() + n, bytes.size() - n, static_cast<off_t>(src_offset + n));
            if (r < 0) return {n, errno, 0};
            if (r == 0) break;
            n += static_cast<std::size_t>(r);
        }
        if (n == 0) return {0, 0, 0};
        if (int error = write_at(bytes.data(), n, offset)) return {0, 0, error};
        return {n, 0, 0};
    }

    int flush() override {
        durable_ = current_;
        intervals_.push_back(std::move(pending_));
        pending_.clear();
        return 0;
    }

    // A device's length is its own.
    int truncate(std::uint64_t) override { return 0; }

    // What survives a cut now, and what a read sees.
    const std::vector<std::uint8_t>& durable() const { return durable_; }
    const std::vector<std::uint8_t>& current() const { return current_; }
    // Each interval a barrier closed, then the one still open.
    std::vector<write_interval> intervals() const {
        std::vector<write_interval> all = intervals_;
        all.push_back(pending_);
        return all;
    }

  private:
    std::vector<std::uint8_t> durable_;
    std::vector<std::uint8_t> current_;
    std::vector<write_interval> intervals_;
    write_interval pending_;
};

} // namespace kt
