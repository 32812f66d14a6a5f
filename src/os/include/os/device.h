#pragma once

// The storage a partition is written to or read from, as the programs see it: a size, whole
// transfers at explicit offsets, flushes, and a length for image files. The system device
// wraps a descriptor; the tests put devices of their own in its place, one that keeps in memory
// what a power cut would keep, one that fails chosen calls.

#include "os/io.h"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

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
    // Copies up to max bytes of the device from offset to the file dst at dst_offset, stopping
    // at the device's end or at the first failing call.
    virtual copy_result copy_to(int dst, std::uint64_t dst_offset, std::uint64_t offset,
                                std::uint64_t max) = 0;
    // Brings what was written so far to storage: 0, or the error number. A device that keeps
    // nothing (/dev/null) flushes without failing.
    virtual int flush() = 0;
    // As flush, and brings an image file's own record (its length, its times) along: the last
    // flush of a run. A device that is only its bytes has nothing more to bring.
    virtual int sync() { return flush(); }
    // Makes the reads that follow come from storage, not from a copy the system kept; a device
    // that keeps no such copy has nothing to drop.
    virtual void drop_cache() {}
    // Sets the length of an image file: 0, or the error number.
    virtual int truncate(std::uint64_t length) = 0;

  protected:
    device() = default;
    device(const device&) = default;
    device& operator=(const device&) = default;
};

// Where a test puts a device of its own over the one a program opened; the programs
// themselves take the opened device as it is.
using device_wrapper = std::function<std::unique_ptr<device>(std::unique_ptr<device>)>;

// The device behind a descriptor, which stays its owner's.
class system_device final : public device {
  public:
    explicit system_device(int fd) : fd_(fd) {}

    std::uint64_t size() const override;
    read_result read_at(void* buf, std::size_t len, std::uint64_t offset) override;
    int write_at(const void* buf, std::size_t len, std::uint64_t offset) override;
    copy_result copy_from(int src, std::uint64_t src_offset, std::uint64_t offset,
                          std::uint64_t max) override;
    copy_result copy_to(int dst, std::uint64_t dst_offset, std::uint64_t offset,
                        std::uint64_t max) override;
    int flush() override;
    int sync() override;
    void drop_cache() override;
    int truncate(std::uint64_t length) override;

    int fd() const { return fd_; }

  private:
    int fd_;
};

// A block device's size as the kernel tells it; none, with errno set, where it does not.
std::optional<std::uint64_t> block_device_size(int fd);

// How a stretch of the device compares with a stretch of a source file.
struct comparison {
    // Bytes from the start that both hold and that are equal: the whole length when they match.
    std::uint64_t same;
    int source_error; // 0, or why reading the source failed
    int device_error; // 0, or why reading the device failed
};

// Compares length bytes of the device at offset with the source file at src_offset, chunk by
// chunk, asking go_on (where given) before each whether to go on: where it says no, the
// comparison ends there, its bytes the same so far. A side that ends early differs where it
// ends.
comparison compare_with_source(device& d, std::uint64_t offset, int src, std::uint64_t src_offset,
                               std::uint64_t length, const std::function<bool()>& go_on = {});

} // namespace os
