#pragma once

// Puts payloads into the new directory so that no entry is lost and no byte of the partition
// is written twice: every name is created once, and a range that was exported before becomes
// a second name of the file that holds it. Without that, a small partition whose entries all
// name one large payload would fill the disk.

#include "partition.h"
#include "save_file.h"

#include <cstdint>
#include <set>
#include <string>
#include <vector>

namespace unconf {

class payload_export {
  public:
    explicit payload_export(const partition& part) : part_(part) {}

    // Creates out with the payload's bytes and warns when the partition ends before they do.
    // A name used before, or a range that shares bytes with another without being the same,
    // ends the run.
    void export_payload(const output_file& out, std::uint32_t data_off, std::uint32_t data_len);

  private:
    struct held_range {
        std::uint64_t off;
        std::uint64_t len;
        output_file file; // the first file that holds the range
        std::uint64_t missing;
    };

    // The file that already holds exactly this range, if any.
    const held_range* holder(const output_file& out, std::uint64_t off, std::uint64_t len) const;

    const partition& part_;
    std::set<std::string> names_;
    std::vector<held_range> held_; // non-empty ranges never overlap
};

} // namespace unconf
