#pragma once

// The read-back of what a run wrote, from storage rather than the page cache: the superblock
// and block positions against the planned blocks, every payload against its source.

#include "bootfs/payload_range.h"
#include "bootfs/position_no.h"
#include "cli/result.h"
#include "target/target.h"
#include "write/plan.h"

#include <cstdint>
#include <functional>
#include <optional>
#include <set>

namespace conf {

// "ERROR: verification failed at byte <offset> of the partition".
cli::error verification_error(std::uint64_t offset);

// Fails at the first difference, taking the superblock back, so that a partition that does
// not read back as written does not look valid to the boot loader; returns the number of bytes
// compared. written: the run wrote something, which is brought to storage first.
cli::result<std::uint64_t> verify_partition(const plan& p, const target& t, bool written);

// What the read-back of an update found: it looks at everything, and takes nothing back.
struct read_back {
    std::uint64_t compared = 0;                  // bytes
    std::optional<std::uint64_t> first;          // the first byte that differs
    std::set<bootfs::position_no> bad_positions; // whose block differs
    std::set<bootfs::payload_range> bad_payloads;
};

// The same over the payloads that stored says the partition holds; a failure is a read that
// failed or an interruption.
cli::result<read_back> read_back_all(const plan& p, const target& t, bool written,
                                     const std::function<bool(const planned_payload&)>& stored);

} // namespace conf
