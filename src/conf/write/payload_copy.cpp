#include "write/payload_copy.h"

#include "cli/fail.h"
#include "target/io_checked.h"

#include <cerrno>

#include <fcntl.h>
#include <sys/stat.h>

namespace conf {

namespace {

// The plan placed what follows by this payload's size: a source that grew or shrank since
// would be stored cut, or run into the next payload.
void check_unchanged(const planned_payload& p) {
    struct stat st;
    if (fstat(p.source->fd.get(), &st) != 0) fail_reading(shown(p.source->path), errno);
    if (static_cast<std::uint64_t>(st.st_size) != p.file_size) fail_changed(p);
}

// The page cache would take a whole card's worth in seconds, and the progress line would show
// it as written: start the device on this chunk and wait for the one before.
void keep_device_up(int fd, std::uint64_t offset, std::uint64_t length) {
    if (length == 0) return;
    sync_file_range(fd, static_cast<off_t>(offset), static_cast<off_t>(length),
                    SYNC_FILE_RANGE_WRITE);
    constexpr std::uint64_t chunk = cli::progress::chunk_bytes;
    if (offset >= chunk)
        sync_file_range(fd, static_cast<off_t>(offset - chunk), static_cast<off_t>(chunk),
                        SYNC_FILE_RANGE_WAIT_BEFORE | SYNC_FILE_RANGE_WRITE |
                            SYNC_FILE_RANGE_WAIT_AFTER);
}

} // namespace

[[noreturn]] void fail_changed(const planned_payload& p) {
    cli::fail("ERROR: %s changed while the partition was written\n", shown(p.source->path).c_str());
}

void copy_payload(os::device& dev, const target& t, const planned_payload& p,
                  const bootfs::write_step& s, cli::progress& bar) {
    check_unchanged(p);
    std::uint64_t copied = 0;
    while (copied < s.length) {
        stop_if_interrupted(t, true);
        std::uint64_t want = bar.chunk(s.length - copied);
        os::copy_result r =
            dev.copy_from(p.source->fd.get(), s.source_offset + copied, s.offset + copied, want);
        if (r.read_error != 0) fail_reading(shown(p.source->path), r.read_error);
        if (r.write_error != 0) fail_writing(r.write_error);
        if (t.block() && bar.on_terminal()) keep_device_up(t.fd.get(), s.offset + copied, r.copied);
        bar.advance(r.copied);
        copied += r.copied;
        if (r.copied < want) fail_changed(p);
    }
    check_unchanged(p);
}

} // namespace conf
