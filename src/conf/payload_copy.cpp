/*
 * Copies one payload from its source file into the target. The first bytes decide where the stored
 * content begins, then a loop copies from there until the source ends or the payload limit is
 * reached. The result reports what was really copied, not what was planned.
 */
#include "bootfs/data_space.h"
#include "bootfs/payload_header.h"
#include "io_checked.h"
#include "os/io.h"
#include "os/report.h"
#include "plan.h"

namespace conf {

namespace {

// Reads the first 64 bytes and returns where the stored content begins: after a uImage header,
// else at the start.
std::uint64_t stored_content_start(int src_fd, const char* path) {
    bootfs::header_bytes bytes;
    os::read_result r = os::read_full(src_fd, bytes.data(), bytes.size(), 0);
    if (r.error != 0) fail_writing(r.error);
    // A file shorter than a whole header cannot carry one, so it is stored from its first byte.
    if (r.done != bytes.size()) return 0;
    switch (bootfs::classify_header(bytes)) {
    case bootfs::header_kind::uimage:
        os::report("WARNING: Detected uImage header magic, skipping header (%s)\n", path);
        return bootfs::header_size;
    case bootfs::header_kind::arm64_image:
        os::report("Kernel Image detected: text_offset=0x%08x\n",
                   bootfs::kernel_text_offset(bytes));
        return 0;
    case bootfs::header_kind::none:
        return 0;
    }
    return 0;
}

} // namespace

stored_content write_fd_checked(int dest_fd, std::uint64_t dest_offset, int src_fd,
                                const char* path, progress& bar) {
    std::uint64_t start = stored_content_start(src_fd, path);
    std::uint64_t copied = 0;
    for (;;) {
        // Asks for no more than the room left under the limit. A copy shorter than asked marks the
        // end of the source.
        std::uint64_t want = bar.chunk(bootfs::max_payload_length - copied);
        os::copy_result r =
            os::copy_range(src_fd, start + copied, dest_fd, dest_offset + copied, want);
        if (r.read_error != 0) fail_writing(r.read_error);
        if (r.write_error != 0) fail_writing(r.write_error);
        bar.advance(dest_fd, dest_offset + copied, r.copied);
        copied += r.copied;
        if (r.copied < want || copied == bootfs::max_payload_length) break;
    }
    // A file that grew past what an entry can record since it was planned.
    char more;
    // Reaching the limit exactly is allowed; one more readable byte after it shows that the source
    // is longer than an entry can record.
    if (copied == bootfs::max_payload_length &&
        os::read_full(src_fd, &more, 1, start + copied).done != 0)
        fail_data_space_limit(path);
    return {start, copied};
}

} // namespace conf
