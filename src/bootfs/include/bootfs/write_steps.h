#pragma once

// The order in which a partition reaches the device, as data: the writes and the barriers
// between them, for a full write and for an update in place. Each step says what it writes and
// nothing of a report: the programs carry the steps out and time their report by what each step
// is; the tests replay them against a device that loses what a power cut would.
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
#include <variant>
#include <vector>

namespace bootfs {

// A payload to be copied: from source_offset of the source of payload, length bytes to offset.
struct payload_write {
    std::size_t payload; // its index among the caller's payloads
    std::uint64_t source_offset;
    std::uint64_t offset;
    std::uint64_t length;
    bool operator==(const payload_write&) const = default;
};

// Length bytes of the partition copied from source_offset to offset; the two do not overlap.
struct card_copy {
    std::uint64_t source_offset;
    std::uint64_t offset;
    std::uint64_t length;
    bool operator==(const card_copy&) const = default;
};

// The bytes a card copy wrote, read back from storage after its barrier, not from a copy the
// system kept, and compared with those it came from, read again.
struct card_check {
    card_copy copy;
    bool operator==(const card_check&) const = default;
};

// What a write of bytes belongs to, apart from a switch.
enum class write_part {
    cleared,    // the old metadata, zeroed before anything else
    positions,  // the 32 block positions, written at once
    superblock, // the superblock, last of the partition's own bytes
    wiped,      // other tools' magics that the partition does not hold, zeroed
};

// What a write of bytes is part of: a part of the write, or the switch of a block position. The
// writes of one part follow each other with at most barriers between them; a run stops before a
// part, never inside one.
using write_of = std::variant<write_part, position_no>;

// Bytes written at an offset of the partition.
struct bytes_write {
    std::uint64_t offset;
    std::vector<std::uint8_t> bytes;
    write_of of;
    bool operator==(const bytes_write&) const = default;

    bool is(write_part p) const { return of == write_of{p}; }
    // The position whose switch the write is part of, if it is.
    std::optional<position_no> switched() const {
        if (const position_no* no = std::get_if<position_no>(&of)) return *no;
        return std::nullopt;
    }
};

// An image file's length; a block device keeps its own.
struct image_length {
    std::uint64_t length;
    bool operator==(const image_length&) const = default;
};

// Everything written before is durable before anything after is written. commit: the last
// barrier of a full write, which the target's commit carries out.
struct barrier {
    bool commit = false;
    bool operator==(const barrier&) const = default;
};

using write_step =
    std::variant<bytes_write, payload_write, card_copy, card_check, image_length, barrier>;

// A step of a position's switch or of a put-back, which write the metadata alone.
using metadata_step = std::variant<bytes_write, barrier>;

// A whole partition over whatever the device held: the old superblock zeroed and flushed
// first, so that no old entry can name the bytes the payloads overwrite, then the old
// positions zeroed; the payloads, the image's length, the 32 positions and a barrier; the
// superblock with its magic last, and the barrier that makes it durable (the commit's).
// end: the image's length, a multiple of 512, the end of the data space.
std::vector<write_step> full_write_steps(const metadata& blocks,
                                         std::span<const payload_write> payloads,
                                         std::uint64_t end);

// A position switched from one block to another the way `how` names, the smallest that leaves
// it old or new at every cut: the sectors that change, each in one write, then a barrier, where
// one sector changes or only ranges move; else its magic cleared (where it has one), the block
// without its magic, the magic, each followed by a barrier, the position unmarked in between (a
// position that becomes all zeros is zeroed whole after its magic).
std::vector<metadata_step> switch_steps(position_no no, const block_bytes& from,
                                        const block_bytes& to, switch_kind how);

// What the position's block holds at each barrier of its switch_steps, in order: a cut between
// two of them leaves any of the sectors in which they differ at the later one.
std::vector<block_bytes> switch_stages(position_no no, const block_bytes& from,
                                       const block_bytes& to, switch_kind how);

// An update in place as its plan orders it: an image file's growth first (to grown_to, where
// it is not 0), each copy of a payload (copies holds one for each copy action, in their order)
// where no state reachable from there names its range, each card copy of a move, each barrier,
// followed by a check of each card copy made before it, and each position switched by
// switch_steps; then the superblock, flushed, if it changes.
std::vector<write_step> update_steps(const update_plan& u, const block_bytes& old_superblock,
                                     std::span<const payload_write> copies, std::uint64_t grown_to);

// What happens to a block position that reads back wrong after an update.
struct put_back {
    position_no position;
    bool restored; // its old version, else unmarked
};

// Takes each position in `wrong` (in ascending order) back to its old version at the ranges
// where its payloads lie now, where the update wrote over none of those (update_plan::put_back)
// and none of them is among the ranges that read back wrong; each other one loses its magic.
// Each is switched the way that leaves it as the update left it, unmarked, or old at every cut:
// a restored one by the whole switch of switch_steps, an unmarked one by its first step, the
// magic zeroed and a barrier. told: for each, what happens to it.
std::vector<metadata_step> put_back_steps(const update_plan& u, std::span<const position_no> wrong,
                                          std::span<const payload_range> bad,
                                          std::vector<put_back>* told);

// Zeros the bytes of other tools' magics (wherever a forced write found them) that the
// partition does not hold, after the superblock's barrier, and closes them with a barrier of
// their own: a cut before them leaves the partition whole, a cut after, nothing that would
// call for --force again. held: the ranges the partition's metadata and payloads take; a magic
// inside them is theirs and stays. steps: a full write's (ending in the commit's barrier) or
// an update's.
void add_wipe_steps(std::vector<write_step>& steps, std::span<const payload_range> magics,
                    std::span<const payload_range> held);

} // namespace bootfs
