#pragma once

// The storage a partition is written to or read from, as the programs see it: a size, whole
// transfers at explicit offsets, a flush, and a length for image files. The system device
// wraps a descriptor; the tests put devices of their own in its place, one that keeps in memory
// what a power cut would keep, one that fails chosen calls.

#include "os/io.h"

#include <cstddef>
#include <cstdint>

namespace os {

class device {
  public:
    virtual ~device() = default;

    // The bytes it holds now: a block device's size, an image file's length.
    virtual std::uint64_t size() const = 0;
    virtual read_result read_at(void* buf, std::size_t len, std::uint64_t offset) = 0;
    // 0, or the error number of the call that failed.
    virtual int write_at(const void* buf, std::size_t len, std::uint64_t offset) = 0;
    // Copies up to max bytes of the source file from src_offset to offset, stopping at the
    // source's end or at the first failing call.
    virtual copy_result copy_from(int src, std::uint64_t src_offset, std::uint64_t offset,
                                  std::uint64_t max) = 0;
    // Brings what was written so far to storage: 0, or the error number. A device that keeps
    // nothing (/dev/null) flushes without failing.
    virtual int flush() = 0;
    // Sets the length of an image file: 0, or the error number.
    virtual int truncate(std::uint64_t length) = 0;

  protected:
    device() = default;
    device(const device&) = default;
    device& operator=(const device&) = default;
};

// The device behind a descriptor, which stays its owner's.
class system_device final : public device {
  public:
    explicit system_device(int fd) : fd_(fd) {}

    std::uint64_t size() const override;
    read_result read_at(void* buf, std::size_t len, std::uint64_t offset) override;
    int write_at(const void* buf, std::size_t len, std::uint64_t offset) override;
    copy_result copy_from(int src, std::uint64_t src_offset, std::uint64_t offset,
                          std::uint64_t max) override;
    int flush() override;
    int truncate(std::uint64_t length) override;

    int fd() const { return fd_; }

  private:
    int fd_;
};

} // namespace os
