#pragma once

// Puts payloads into the new directory so that no entry is lost and the export never holds
// more payload bytes than the partition: every name is created once, and a range that was
// exported before becomes a second name of the file that holds it. Without that, a small
// partition whose entries all name one large payload would fill the disk. Where a link cannot
// be made, the entry is copied, as long as the copies stay within the partition's size.

#include "bootfs/partition_map.h"
#include "cli/result.h"
#include "partition.h"
#include "save_file.h"

#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <vector>

namespace unconf {

// The bytes an export would write where every entry became a file of its own: each distinct
// image payload once, and each listed file once, a name listed again with its range being the
// same file.
std::uint64_t bytes_without_links(const bootfs::partition_map& m, const partition& part);

// The refusal of an export whose files would pass the bound where the new directory takes no
// links.
cli::error no_links_error(const char* conf_dir, std::uint64_t would_write,
                          std::uint64_t partition_size);

class payload_export {
  public:
    // conf_dir and would_write: for the message that refuses a copy past the bound.
    payload_export(const partition& part, const char* conf_dir, std::uint64_t would_write)
        : part_(part), conf_dir_(conf_dir), would_write_(would_write) {}

    // Creates out with the payload's bytes and warns when the partition ends before they do.
    // A name used before, or a range that shares bytes with another without being the same,
    // is refused.
    cli::result<> export_payload(const output_file& out, const bootfs::payload_range& r);

  private:
    struct held_range {
        bootfs::payload_range range;
        output_file file; // the first file that holds the range
        std::uint64_t missing;
    };

    // The file that already holds exactly this range, if any.
    cli::result<const held_range*> holder(const output_file& out,
                                          const bootfs::payload_range& r) const;

    // A copy that would take the files made past the partition's size is refused.
    cli::result<> check_bound(std::uint64_t more) const;

    const partition& part_;
    const char* conf_dir_;
    std::uint64_t would_write_;
    std::uint64_t copied_ = 0; // payload bytes written by copies, not by links
    std::map<std::string, bootfs::payload_range> names_; // every file made, by its path
    std::vector<held_range> held_;                       // non-empty ranges never overlap
};

} // namespace unconf
