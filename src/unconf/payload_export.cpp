/*
 * Each payload range becomes a file either by a hard link to an earlier file with the same range
 * or by a copy. export_payload settles the path against names_, asks holder for a file with that
 * range, and copies only where there is none or the link fails. Before a copy, check_bound weighs
 * it against copied_, which links leave unchanged. bytes_without_links is worked out ahead of the
 * export, and its total reaches this class only as a number for the refusal message.
 */
#include "payload_export.h"

#include "bootfs/text.h"
#include "cli/report.h"

#include <string>
#include <utility>

namespace unconf {

namespace {

// Ranges are half-open, so 0 to 512 and 512 to 1024 merely touch and share nothing.
bool share_bytes(const bootfs::payload_range& a, const bootfs::payload_range& b) {
    return !a.empty() && !b.empty() && a.offset < b.end() && b.offset < a.end();
}

} // namespace

// Images are keyed by range alone, files by name and range: one 10 MiB range named by three
// configurations counts 10 MiB, but listed as two differently named files it counts 20.
std::uint64_t bytes_without_links(const bootfs::partition_map& m, const partition& part) {
    std::set<bootfs::payload_range> images;
    std::set<std::pair<std::string, bootfs::payload_range>> files;
    std::uint64_t bytes = 0;
    for (const bootfs::position& p : m.positions) {
        if (p.kind == bootfs::position_kind::configuration)
            for (const bootfs::image_entry& i : p.images)
                if (images.insert(i.payload).second) bytes += bytes_inside(part, i.payload);
        // A name listed again with the same range is the same file, which is made once.
        if (p.kind == bootfs::position_kind::file_list)
            for (const bootfs::file_entry& f : p.files)
                if (files.insert({f.name, f.payload}).second)
                    bytes += bytes_inside(part, f.payload);
    }
    return bytes;
}

cli::error no_links_error(const char* conf_dir, std::uint64_t would_write,
                          std::uint64_t partition_size) {
    return cli::failure("ERROR: exporting %s would write %llu bytes for a %llu-byte partition: "
                        "its file system takes no hard links\n",
                        conf_dir, static_cast<unsigned long long>(would_write),
                        static_cast<unsigned long long>(partition_size));
}

cli::result<> payload_export::check_bound(std::uint64_t more) const {
    // Reaching the end exactly is allowed: with a 100-byte partition and 60 bytes copied, 40 more
    // pass and 50 are refused.
    if (part_.end != no_known_end && copied_ + more > part_.end)
        return no_links_error(conf_dir_, would_write_, part_.end);
    return {};
}

cli::result<> payload_export::export_payload(const output_file& out,
                                             const bootfs::payload_range& r) {
    auto [named, fresh] = names_.emplace(out.path, r);
    // While an update moves a file list, two positions may list one file for a moment.
    if (!fresh && named->second == r) return {};
    if (!fresh)
        return cli::failure("ERROR: %s is named twice in the partition\n",
                            bootfs::escaped(out.path).c_str());
    const auto first = holder(out, r);
    if (!first) return first.error();
    std::uint64_t missing = 0;
    if (*first && link_file((*first)->file, out)) {
        missing = (*first)->missing;
    } else {
        // Where the filesystem takes no links, a copy it is.
        if (auto bound = check_bound(bytes_inside(part_, r)); !bound) return bound;
        const auto saved = save_file(out, part_, r);
        if (!saved) return saved.error();
        missing = *saved;
        copied_ += bytes_inside(part_, r);
        // A copy made after a failed link is not recorded, as its range is already held. The push
        // happens only where holder gave null, so no pointer into held_ is in use when the vector
        // grows.
        if (!*first) held_.push_back({r, out, missing});
    }
    if (missing != 0)
        cli::report("WARNING: %s is incomplete: the partition ends %llu bytes early\n",
                    bootfs::escaped(out.path).c_str(), static_cast<unsigned long long>(missing));
    return {};
}

cli::result<const payload_export::held_range*>
payload_export::holder(const output_file& out, const bootfs::payload_range& r) const {
    for (const held_range& h : held_) {
        // Equality is tested first because a non-empty range also shares bytes with itself.
        if (h.range == r) return &h;
        if (share_bytes(h.range, r))
            return cli::failure("ERROR: %s overlaps another payload in the partition\n",
                                bootfs::escaped(out.path).c_str());
    }
    return nullptr;
}

} // namespace unconf
