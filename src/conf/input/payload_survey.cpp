#include "input/payload_survey.h"

#include "bootfs/data_space.h"
#include "input/read_error.h"
#include "os/io.h"

#include <array>
#include <cerrno>
#include <sys/stat.h>

namespace conf {

namespace {

using first_bytes = std::array<std::uint8_t, bootfs::header_size>;

// A file of the kernel's own (/proc, /sys) reads as size 0 yet has content: it is measured by
// reading it to its end, which stops at the data space's limit.
cli::result<std::uint64_t> measured_length(const source_file& d) {
    static std::array<char, 1 << 16> buffer;
    std::uint64_t length = 0;
    for (;;) {
        os::read_result r = os::read_full(d.fd.get(), buffer.data(), buffer.size(), length);
        if (r.error != 0) return read_error(shown(d.path), r.error);
        length += r.done;
        if (r.done < buffer.size() || length > bootfs::max_payload_length) return length;
    }
}

cli::result<bootfs::payload_content> content_at(const source_file& d, std::uint64_t offset) {
    first_bytes bytes;
    os::read_result r = os::read_full(d.fd.get(), bytes.data(), bytes.size(), offset);
    if (r.error != 0) return read_error(shown(d.path), r.error);
    return bootfs::recognise(std::span(bytes.data(), r.done));
}

cli::result<planned_payload> survey(const source_file& d) {
    struct stat st;
    if (fstat(d.fd.get(), &st) != 0) return read_error(shown(d.path), errno);
    auto file_size = static_cast<std::uint64_t>(st.st_size);
    first_bytes bytes;
    os::read_result r = os::read_full(d.fd.get(), bytes.data(), bytes.size(), 0);
    if (r.error != 0) return read_error(shown(d.path), r.error);
    std::uint64_t length = file_size;
    if (file_size == 0 && r.done != 0) {
        const auto measured = measured_length(d);
        if (!measured) return measured.error();
        length = *measured;
    }
    bootfs::payload_content header = bootfs::recognise(std::span(bytes.data(), r.done));
    // A file that grows between its size and its first bytes is caught when it is copied.
    bool uimage = header.kind == bootfs::content_kind::uimage;
    std::uint64_t skipped = uimage ? bootfs::header_size : 0;
    auto stored = uimage ? content_at(d, skipped) : cli::result<bootfs::payload_content>(header);
    if (!stored) return stored.error();
    return planned_payload{
        &d, file_size, skipped, header, *stored, 0, length > skipped ? length - skipped : 0};
}

} // namespace

cli::result<std::vector<planned_payload>> survey_payloads(const model& m) {
    std::vector<planned_payload> payloads;
    for (const source_file& d : m.sources) {
        auto p = survey(d);
        if (!p) return p.error();
        payloads.push_back(*p);
    }
    return payloads;
}

} // namespace conf
