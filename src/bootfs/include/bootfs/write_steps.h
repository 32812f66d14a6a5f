#pragma once

// The order in which a partition reaches the device, as data: the writes and the barriers
// between them, for a full write and for an update in place. The programs carry the steps out
// and print their report as they go; the tests replay them against a device that loses what
// a power cut would.
//
// The device model: a single 512-byte sector is written whole, old or new, never part of
// each. Only flushed writes are durable, and the writes between two barriers reach storage in
// any order, each of their sectors on its own.

#include "in_place.h"
#include "layout.h"
#include "payload_range.h"
#include "position_no.h"
#include "update_plan.h"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace bootfs {

enum class step_kind {
    bytes,   // the step's bytes, written at its offset
    payload, // a payload's bytes, copied from its source
    // length bytes of the partition copied from source_offset to offset, which do not overlap
    card_copy,
    // the bytes at offset read back from storage, not from a copy the system kept, and compared
    // with those at source_offset, read again: what a card copy wrote, after its barrier
    card_check,
    length,  // an image file's length; a block device keeps its own
    barrier, // everything written before is durable before anything after is written
};

// What a step is part of, so that the report can be printed at the right moment. The roles
// come in this order in every list.
enum class step_role {
    cleared,    // the old metadata, zeroed before anything else
    payloads,   // the data space: payloads, and the barrier or length that closes it
    positions,  // the 32 block positions, written at once
    switched,   // one block position switched from its old block to its new one
    superblock, // the superblock, last of the partition's own bytes
    wiped,      // other tools' magics that the partition does not hold, zeroed
    committed,  // the last barrier of a full write, which the target's commit carries out
};

struct write_step {
    step_kind kind = step_kind::barrier;
    step_role role = step_role::cleared;
    std::size_t payload = 0;             // of a payload copy: its index among the caller's payloads
    std::optional<position_no> position; // of a switch
    std::uint64_t offset = 0;            // in the partition; of a length step, the length
    std::uint64_t source_offset =
        0;                    // of a payload or card copy: where its bytes begin in the source
    std::uint64_t length = 0; // of a payload or card copy
    std::vector<std::uint8_t> bytes; // of a bytes step
};

// A payload to be copied: from source_offset of the source of payload, length bytes to offset.
struct payload_write {
    std::size_t payload;
    std::uint64_t source_offset;
    std::uint64_t offset;
    std::uint64_t length;
};

// A whole partition over whatever the device held: the old superblock zeroed and flushed
// first, so that no old entry can name the bytes the payloads overwrite, then the old
// positions zeroed; the payloads,
// the image's length, the 32 positions and a barrier; the superblock with its magic last, and
// the barrier that makes it durable (role committed). image_length: a multiple of 512, the end of
// the data space.
std::vector<write_step> full_write_steps(const metadata& blocks,
                                         std::span<const payload_write> payloads,
                                         std::uint64_t image_length);

// An update in place as its plan orders it, every step of role switched but the barriers
// after copies (role payloads), since copies and switches alternate: each copy of a payload (copies
// holds one for each copy action, in their order) where no state reachable from there names its
// range, each card copy of a move, each barrier, followed by a check of each card copy made
// before it, and each position switched the smallest way that leaves it old or new at
// every cut: the sectors that change, each in one write, then a barrier, where one sector changes
// or only ranges move; else its magic cleared, the block without its magic, the magic, each
// followed by a barrier (a position that becomes all zeros is zeroed whole after its magic). Then
// the superblock, flushed, if it changes. image_length: the length an image file grows to first, or
// 0.
std::vector<write_step> update_steps(const update_plan& u, const block_bytes& old_superblock,
                                     std::span<const payload_write> copies,
                                     std::uint64_t image_length);

// What happens to a block position that reads back wrong after an update.
struct put_back {
    position_no position;
    bool restored; // its old version, else unmarked
};

// Takes each position in `wrong` (in ascending order) back to its old version at the ranges
// where its payloads lie now, where the update wrote over none of those (update_plan::put_back)
// and none of them is among the ranges that read back wrong; each other one loses its magic.
// Each is switched the way that leaves it as the update left it, unmarked, or old at every cut:
// the magic zeroed and a barrier, then, where it is restored, its old block without the magic
// and a barrier, and the magic and a barrier (zeros over the whole block where the old one is
// empty). told: for each, what happens to it.
std::vector<write_step> put_back_steps(const update_plan& u, std::span<const position_no> wrong,
                                       std::span<const payload_range> bad,
                                       std::vector<put_back>* told);

// Zeros the bytes of other tools' magics (wherever a forced write found them) that the
// partition does not hold, after the superblock's barrier, and closes them with a barrier of
// their own: a cut before them leaves the partition whole, a cut after, nothing that would
// call for --force again. held: the ranges the partition's metadata and payloads take; a magic
// inside them is theirs and stays. steps: a full write's (ending in its committed barrier) or
// an update's.
void add_wipe_steps(std::vector<write_step>& steps, std::span<const payload_range> magics,
                    std::span<const payload_range> held);

} // namespace bootfs
