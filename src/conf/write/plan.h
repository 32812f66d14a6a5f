#pragma once

// The whole layout of the partition, decided before the target is opened: every payload's
// offset, length and skipped header, what each of the 32 block positions holds, and the 33
// blocks as they will be written. The writer only carries it out.

#include "bootfs/content.h"
#include "bootfs/in_place.h"
#include "bootfs/layout.h"
#include "bootfs/placement.h"
#include "input/model.h"

#include <array>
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

// The superblock and the 32 block positions, in block order.
using metadata_blocks = bootfs::metadata;

struct plan {
    std::vector<planned_payload> payloads; // in registration order, the order of sources
    bootfs::positions_plan positions;
    metadata_blocks blocks;
    std::uint64_t end; // the end of the data space: a multiple of 512

    const planned_payload& of(const source_file& d) const { return payloads[d.index]; }
};

// Reads each source's size and first bytes, in registration order: what is stored of it and
// what it holds. The offsets are left for the plan.
std::vector<planned_payload> survey_payloads(const model& m);

// What each block position holds: the slots' configurations, and the files in the free ones.
bootfs::positions_plan plan_positions(const model& m);

// Encodes the 33 blocks of the plan's positions from its payloads' offsets and lengths.
void encode_blocks(const model& m, plan& p);

[[noreturn]] void fail_data_space_limit(const planned_payload& p);

// Places the surveyed payloads and encodes the blocks. Ends the run when a payload would start
// at or beyond 4 GiB or be 4 GiB long or longer.
plan plan_partition(const model& m, std::vector<planned_payload> payloads);

} // namespace conf
