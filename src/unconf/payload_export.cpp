#include "payload_export.h"

#include "bootfs/text.h"
#include "cli/fail.h"
#include "cli/report.h"

#include <string>
#include <utility>

namespace unconf {

namespace {

bool share_bytes(std::uint64_t off_a, std::uint64_t len_a, std::uint64_t off_b,
                 std::uint64_t len_b) {
    return len_a != 0 && len_b != 0 && off_a < off_b + len_b && off_b < off_a + len_a;
}

} // namespace

std::uint64_t bytes_without_links(const bootfs::partition_map& m, const partition& part) {
    std::set<bootfs::payload_ref> images;
    std::set<std::pair<std::string, bootfs::payload_ref>> files;
    std::uint64_t bytes = 0;
    for (const bootfs::position& p : m.positions) {
        if (p.kind == bootfs::position_kind::configuration)
            for (const bootfs::image_entry& i : p.images)
                if (images.insert(i.payload).second)
                    bytes += bytes_inside(part, i.payload.data_off, i.payload.data_len);
        // A name listed again with the same range is the same file, which is made once.
        if (p.kind == bootfs::position_kind::file_list)
            for (const bootfs::file_entry& f : p.files)
                if (files.insert({f.name, f.payload}).second)
                    bytes += bytes_inside(part, f.payload.data_off, f.payload.data_len);
    }
    return bytes;
}

void fail_no_links(const char* conf_dir, std::uint64_t would_write, std::uint64_t partition_size) {
    cli::fail("ERROR: exporting %s would write %llu bytes for a %llu-byte partition: its file "
              "system takes no hard links\n",
              conf_dir, static_cast<unsigned long long>(would_write),
              static_cast<unsigned long long>(partition_size));
}

void payload_export::check_bound(std::uint64_t more) const {
    if (part_.end != no_known_end && copied_ + more > part_.end)
        fail_no_links(conf_dir_, would_write_, part_.end);
}

void payload_export::export_payload(const output_file& out, std::uint32_t data_off,
                                    std::uint32_t data_len) {
    auto [named, fresh] = names_.emplace(out.path, bootfs::payload_ref{data_off, data_len});
    // While an update moves a file list, two positions may list one file for a moment.
    if (!fresh && named->second == bootfs::payload_ref{data_off, data_len}) return;
    if (!fresh)
        cli::fail("ERROR: %s is named twice in the partition\n", bootfs::escaped(out.path).c_str());
    const held_range* first = holder(out, data_off, data_len);
    std::uint64_t missing = 0;
    if (first && link_file(first->file, out)) {
        missing = first->missing;
    } else {
        // Where the filesystem takes no links, a copy it is.
        check_bound(bytes_inside(part_, data_off, data_len));
        missing = save_file(out, part_, data_off, data_len);
        copied_ += bytes_inside(part_, data_off, data_len);
        if (!first) held_.push_back({data_off, data_len, out, missing});
    }
    if (missing != 0)
        cli::report("WARNING: %s is incomplete: the partition ends %llu bytes early\n",
                    bootfs::escaped(out.path).c_str(), static_cast<unsigned long long>(missing));
}

const payload_export::held_range* payload_export::holder(const output_file& out, std::uint64_t off,
                                                         std::uint64_t len) const {
    for (const held_range& h : held_) {
        if (h.off == off && h.len == len) return &h;
        if (share_bytes(h.off, h.len, off, len))
            cli::fail("ERROR: %s overlaps another payload in the partition\n",
                      bootfs::escaped(out.path).c_str());
    }
    return nullptr;
}

} // namespace unconf
