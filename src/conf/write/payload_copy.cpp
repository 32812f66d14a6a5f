#include "write/payload_copy.h"

#include "input/read_error.h"
#include "target/io_checked.h"

#include <cerrno>

#include <fcntl.h>
#include <sys/stat.h>

namespace conf {

namespace {

cli::error changed_error(const planned_payload& p) {
    return cli::failure("ERROR: %s changed while the partition was written\n",
                        shown(p.source->path).c_str());
}

// The plan placed what follows by this payload's size: a source that grew or shrank since
// would be stored cut, or run into the next payload.
cli::result<> check_unchanged(const planned_payload& p) {
    struct stat st;
    if (fstat(p.source->fd.get(), &st) != 0) return read_error(shown(p.source->path), errno);
    if (static_cast<std::uint64_t>(st.st_size) != p.file_size) return changed_error(p);
    return {};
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

cli::result<> copy_payload(os::device& dev, const target& t, const planned_payload& p,
                           const bootfs::payload_write& w, cli::progress& bar) {
    if (auto unchanged = check_unchanged(p); !unchanged) return unchanged;
    std::uint64_t copied = 0;
    while (copied < w.length) {
        if (auto stop = check_interruption(t, true); !stop) return stop;
        std::uint64_t want = bar.chunk(w.length - copied);
        os::copy_result r =
            dev.copy_from(p.source->fd.get(), w.source_offset + copied, w.offset + copied, want);
        if (r.read_error != 0) return read_error(shown(p.source->path), r.read_error);
        if (r.write_error != 0) return writing_error(r.write_error);
        if (t.block() && bar.on_terminal()) keep_device_up(t.fd.get(), w.offset + copied, r.copied);
        bar.advance(r.copied);
        copied += r.copied;
        if (r.copied < want) return changed_error(p);
    }
    return check_unchanged(p);
}

} // namespace conf
