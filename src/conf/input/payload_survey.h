#pragma once

// What each payload file holds, read once before anything is planned: its size, the header
// left out of it, what its first bytes are. The plan gives each its place.

#include "bootfs/content.h"
#include "bootfs/payload_range.h"
#include "cli/result.h"
#include "input/model.h"

#include <cstdint>
#include <vector>

namespace conf {

struct planned_payload {
    const source_file* source;
    std::uint64_t file_size;        // the source's size when it was planned
    std::uint64_t skipped;          // bytes left out at its start: a uImage header
    bootfs::payload_content header; // what the file's first bytes are, for the report
    bootfs::payload_content stored; // what the stored bytes are, after a header left out
    std::uint64_t offset;           // in the partition
    std::uint64_t length;           // bytes stored
    std::uint64_t end() const { return offset + length; }
    bootfs::payload_range range() const { return {offset, length}; }
};

// Reads each source's size and first bytes, in registration order: what is stored of it and
// what it holds. The offsets are left for the plan.
cli::result<std::vector<planned_payload>> survey_payloads(const model& m);

} // namespace conf
