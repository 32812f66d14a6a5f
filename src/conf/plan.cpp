#include "plan.h"

#include "bootfs/data_space.h"
#include "bootfs/payload_header.h"
#include "os/fail.h"

#include <sys/stat.h>
#include <unistd.h>

namespace conf {

void fail_data_space_limit(const char* path) {
    os::fail("ERROR: data space exceeds 4 GiB at '%s'\n", path);
}

plan plan_data_space(const model& m) {
    plan p{bootfs::data_space_start};
    for (const data& d : m.data_list) {
        struct stat st;
        std::uint64_t length = fstat(d.fd, &st) == 0 ? static_cast<std::uint64_t>(st.st_size) : 0;
        bootfs::header_bytes bytes;
        // A file of the kernel's own whose size reads 0 may still begin with a header.
        if (length >= bootfs::header_size &&
            pread(d.fd, bytes.data(), bytes.size(), 0) == static_cast<ssize_t>(bytes.size()) &&
            bootfs::classify_header(bytes) == bootfs::header_kind::uimage)
            length -= bootfs::header_size;
        if (!bootfs::payload_fits(p.end, length)) fail_data_space_limit(d.path.c_str());
        p.end = bootfs::next_payload_offset(p.end, length);
    }
    return p;
}

} // namespace conf
