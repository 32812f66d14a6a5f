#pragma once

// The whole layout of the partition, decided before the target is opened: every payload's
// offset, length and skipped header, what each of the 32 block positions holds, and the 33
// blocks as they will be written. The writer only carries it out.

#include "bootfs/in_place.h"
#include "bootfs/layout.h"
#include "bootfs/placement.h"
#include "cli/result.h"
#include "input/model.h"
#include "input/payload_survey.h"

#include <array>
#include <cstdint>
#include <vector>

namespace conf {

// The superblock and the 32 block positions, in block order.
using metadata_blocks = bootfs::metadata;

struct plan {
    std::vector<planned_payload> payloads; // in registration order, the order of sources
    bootfs::positions_plan positions;
    metadata_blocks blocks;
    std::uint64_t end; // the end of the data space: a multiple of 512

    const planned_payload& of(const source_file& d) const { return payloads[d.index]; }
};

// What each block position holds: the slots' configurations, and the files in the free ones.
bootfs::positions_plan plan_positions(const model& m);

// Encodes the 33 blocks of the plan's positions from its payloads' offsets and lengths; a
// payload that an entry cannot hold is past the data space's limit.
cli::result<> encode_blocks(const model& m, plan& p);

// "ERROR: data space exceeds 4 GiB at '<path>'".
cli::error data_space_limit_error(const planned_payload& p);

// Places the surveyed payloads and encodes the blocks. Refused where a payload would start at
// or beyond 4 GiB or be 4 GiB long or longer.
cli::result<plan> plan_partition(const model& m, std::vector<planned_payload> payloads);

} // namespace conf
