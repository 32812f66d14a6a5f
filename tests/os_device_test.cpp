// The comparison of a device's bytes with a source and the read of a partition's metadata, which
// both programs build on, against a device in memory.

#include "fault_device.h"
#include "memory_device.h"
#include "os/device.h"
#include "os/metadata.h"

#include <cerrno>
#include <cstdint>
#include <gtest/gtest.h>
#include <memory>
#include <sys/mman.h>
#include <unistd.h>
#include <vector>

namespace kt {
namespace {

using bytes_t = std::vector<std::uint8_t>;

// Byte i is (i * 7 + i / 251) modulo 256. The first term alone would repeat every 256 bytes; the
// second shifts it, so byte 0 is 0, byte 256 is 1 and byte 2048 is 8. A read from the wrong block
// therefore shows up as a difference.
bytes_t counting(std::size_t n) {
    bytes_t b(n);
    for (std::size_t i = 0; i < n; ++i)
        b[i] = static_cast<std::uint8_t>(i * 7 + i / 251);
    return b;
}

// A source file holding the bytes, closed at the end.
class source_file {
  public:
    // An unnamed file in memory. A constructor cannot use ASSERT, so a failed memfd_create shows
    // as a failed pwrite on descriptor -1. pwrite leaves the file position at 0.
    explicit source_file(const bytes_t& bytes) : fd_(memfd_create("source", MFD_CLOEXEC)) {
        EXPECT_EQ(pwrite(fd_, bytes.data(), bytes.size(), 0), static_cast<ssize_t>(bytes.size()));
    }
    ~source_file() { close(fd_); }
    // The destructor closes the descriptor, so a copy would close it a second time.
    source_file(const source_file&) = delete;
    source_file& operator=(const source_file&) = delete;
    int fd() const { return fd_; }

  private:
    int fd_;
};

// The cases' sizes and expected counts rest on this value: chunk + 4000 bytes take two calls of
// the callback, 4000 bytes take one.
constexpr std::size_t chunk = 1 << 20; // the comparison's own

TEST(OsDevice, ComparisonWithASourceFindsTheFirstDifference) {
    struct comparison_case {
        const char* what;
        bytes_t device;
        bytes_t source;
        std::uint64_t offset;     // on the device
        std::uint64_t src_offset; // in the source
        std::uint64_t length;
        // Matching bytes counted from the two start offsets, not a position on the device: the
        // case that starts at device offset 100 expects 500, not 600.
        std::uint64_t same;
        int chunks; // looked at, each announced before
    };
    const bytes_t data = counting(chunk + 4000);
    // A copy of the data with one byte altered. XOR with a nonzero value changes the byte whatever
    // it held.
    auto changed = [&](std::size_t at) {
        bytes_t b = data;
        b[at] ^= 0x5a;
        return b;
    };
    // Where the offsets differ, the source lacks the first 100 bytes, so device byte 100 + i
    // equals source byte i. A length of 0 must return without calling the callback at all.
    const comparison_case cases[] = {
        {"equal", data, data, 0, 0, data.size(), data.size(), 2},
        {"a byte differs", changed(5), data, 0, 0, data.size(), 5, 1},
        {"a byte differs after the first chunk", changed(chunk + 3), data, 0, 0, data.size(),
         chunk + 3, 2},
        {"at offsets on both sides", data, bytes_t(data.begin() + 100, data.end()), 100, 0, 500,
         500, 1},
        {"the device ends early", bytes_t(data.begin(), data.begin() + 3000), data, 0, 0, 4000,
         3000, 1},
        {"the device ends early after the first chunk",
         bytes_t(data.begin(), data.begin() + chunk + 10), data, 0, 0, data.size(), chunk + 10, 2},
        {"the source ends early", data, bytes_t(data.begin(), data.begin() + 2000), 0, 0, 4000,
         2000, 1},
        {"nothing to compare", data, data, 0, 0, 0, 0, 0},
    };
    for (const comparison_case& c : cases) {
        SCOPED_TRACE(c.what);
        memory_device dev(c.device);
        source_file src(c.source);
        int chunks = 0;
        os::comparison r = os::compare_with_source(dev, c.offset, src.fd(), c.src_offset, c.length,
                                                   [&] { return ++chunks > 0; });
        EXPECT_EQ(r.same, c.same);
        // An early end on either side is no error: only the shorter count in same tells of it.
        EXPECT_EQ(r.source_error, 0);
        EXPECT_EQ(r.device_error, 0);
        EXPECT_EQ(chunks, c.chunks);
    }
    // Told to stop before its second chunk, it ends after the first, as far as that matched.
    memory_device dev(data);
    source_file src(data);
    int chunks = 0;
    os::comparison r =
        os::compare_with_source(dev, 0, src.fd(), 0, data.size(), [&] { return ++chunks < 2; });
    // The callback returns true at the first call and false at the second, so it counts 2 although
    // only one chunk was compared.
    EXPECT_EQ(r.same, chunk);
    EXPECT_EQ(chunks, 2);
}

TEST(OsDevice, ComparisonTellsWhichSideFailed) {
    const bytes_t data = counting(3000);
    source_file src(data);
    // The rule fails the device's read at offset 0, while the source stays readable.
    fault_device failing(std::make_unique<memory_device>(data), parse_device_rules("read+0:EIO"),
                         "", false);
    os::comparison r = os::compare_with_source(failing, 0, src.fd(), 0, data.size());
    EXPECT_EQ(r.device_error, EIO);
    EXPECT_EQ(r.source_error, 0);

    memory_device dev(data);
    // The roles are swapped: the device reads well and descriptor -1 makes every read of the
    // source fail.
    r = os::compare_with_source(dev, 0, -1, 0, data.size());
    EXPECT_EQ(r.source_error, EBADF);
    EXPECT_EQ(r.device_error, 0);
}

TEST(OsDevice, MetadataIsReadAsFarAsTheDeviceHoldsIt) {
    // The metadata is 33 blocks of 2048 bytes, 67584 in all: the superblock is the first, the
    // positions fill the other 32.
    const std::size_t block = 2048, metadata = 33 * block;
    struct metadata_case {
        const char* what;
        std::size_t device_size;
        std::string rules;
        // The bytes kept, also beside an error: when the read at 2048 fails, the first 2048 bytes
        // are still returned with EIO.
        std::size_t read;
        int error;
    };
    const metadata_case cases[] = {
        {"a whole partition", metadata + 5000, "", metadata, 0},
        {"the metadata alone", metadata, "", metadata, 0},
        {"a superblock and part of the positions", block + 100, "", block + 100, 0},
        // The positions mean nothing without a whole superblock.
        {"part of a superblock", 1000, "", 1000, 0},
        {"nothing", 0, "", 0, 0},
        {"a superblock that cannot be read", metadata, "read+0:EIO", 0, EIO},
        {"positions that cannot be read", metadata, "read+2048:EIO", block, EIO},
    };
    const bytes_t data = counting(metadata + 5000);
    for (const metadata_case& c : cases) {
        SCOPED_TRACE(c.what);
        // The device holds a prefix of data. The largest case is metadata + 5000, exactly the
        // length of data, so the range never runs past its end.
        const bytes_t held(data.begin(), data.begin() + static_cast<std::ptrdiff_t>(c.device_size));
        fault_device dev(std::make_unique<memory_device>(held), parse_device_rules(c.rules), "",
                         false);
        os::metadata_read r = os::read_metadata(dev);
        EXPECT_EQ(r.error, c.error);
        // This must stop the test on a mismatch: std::equal below walks as many bytes of data as
        // the result holds, and a longer result could run past the end of data.
        ASSERT_EQ(r.bytes.size(), c.read);
        EXPECT_TRUE(std::equal(r.bytes.begin(), r.bytes.end(), data.begin()));
    }
}

} // namespace
} // namespace kt
