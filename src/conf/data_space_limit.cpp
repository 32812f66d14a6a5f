/*
 * Adds up where each payload would start, in list order, and ends the run at the first one that
 * breaks the limit.
 */
#include "data_space_limit.h"

#include "os/fail.h"
#include "data_space.h"
#include "payload_header.h"

#include <sys/stat.h>
#include <unistd.h>

namespace conf {

void fail_data_space_limit(const char* path) {
    os::fail("ERROR: data space exceeds 4 GiB at '%s'\n", path);
}

void check_data_space_limit(const model& m) {
    std::uint64_t cursor = bootfs::data_space_start;
    for (const data& d : m.data_list) {
        struct stat st;
        if (fstat(d.fd, &st) != 0 || !S_ISREG(st.st_mode))
            return; // checked while it is copied
        auto length = static_cast<std::uint64_t>(st.st_size);
        header_bytes bytes;
        if (pread(d.fd, bytes.data(), bytes.size(), 0) == static_cast<ssize_t>(bytes.size()) &&
            classify_header(bytes) == header_kind::uimage)
            length -= header_size;
        // Only the start is held below 4 GiB: 1024 bytes at 4 GiB - 512 pass, but move the cursor
        // to 4 GiB + 512, where a next payload fails.
        if (cursor >= data_space_limit || length > max_payload_length)
            fail_data_space_limit(d.path.c_str());
        cursor = next_payload_offset(cursor, length);
    }
}

} // namespace conf
