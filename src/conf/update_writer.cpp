/*
 * Reports the new layout, then carries out the planned actions on the target's descriptor in the
 * order given, and writes the superblock after them. The loop adds no flush of its own after a
 * copy: it relies on the plan's barriers to bring payloads to storage before a switch makes a
 * block name them. Switches flush their own steps. Caught signals are acted on between these
 * steps, until the last write is done.
 */
#include "update_writer.h"

#include "bootfs/data_space.h"
#include "bootfs/in_place.h"
#include "cli/interrupt.h"
#include "cli/progress.h"
#include "cli/report.h"
#include "io_checked.h"
#include "payload_copy.h"
#include "plan_report.h"

#include <algorithm>
#include <cstdio>

namespace conf {

namespace {

using bootfs::block_bytes;
using bootfs::magic_size;

bool all_zero(const char* bytes, std::size_t n) {
    return std::all_of(bytes, bytes + n, [](char b) { return b == 0; });
}

// The flush makes each call an ordering point: what a later call writes cannot reach storage ahead
// of these bytes.
void write_and_flush(int fd, const void* bytes, std::size_t n, std::uint64_t offset) {
    write_checked(fd, bytes, n, offset);
    flush_data_checked(fd);
}

// Switches one block position from its old block to its new one. Under the rule that a
// device writes one sector whole, any cut leaves the position old, new, or (only where its
// content changes across sectors) without its magic.
void switch_position(const target& t, const bootfs::update_action& a) {
    const int fd = t.fd;
    const std::uint64_t at = bootfs::block_size * static_cast<std::uint64_t>(a.position);
    const block_bytes& old_block = a.from;
    const block_bytes& new_block = a.to;
    if (a.how != bootfs::switch_kind::whole) {
        // Each sector names bytes equal to the old version's or the new one's, whichever
        // of its two contents it holds.
        for (std::size_t s : bootfs::differing_sectors(old_block, new_block))
            write_checked(fd, new_block.data() + s * bootfs::sector_size, bootfs::sector_size,
                          at + s * bootfs::sector_size);
        // One flush is enough for the sectors together, because they may reach storage in any
        // order.
        flush_data_checked(fd);
        return;
    }
    static const block_bytes zeros{};
    const auto* old_bytes = reinterpret_cast<const char*>(old_block.data());
    // Once the cleared magic is on storage, a half-written block cannot pass for a valid one. A
    // position whose magic is zero already is unmarked, so it needs no such step.
    if (!all_zero(old_bytes, magic_size)) write_and_flush(fd, zeros.data(), magic_size, at);
    // An all-zero block empties the position: there is no magic to put back, so the work ends
    // here.
    if (new_block == zeros) {
        write_and_flush(fd, zeros.data(), zeros.size(), at);
        return;
    }
    block_bytes unmarked = new_block;
    std::fill(unmarked.begin(), unmarked.begin() + magic_size, 0);
    write_and_flush(fd, unmarked.data(), unmarked.size(), at);
    // The magic goes last, once the rest is flushed; a cut before this write leaves the position
    // unmarked, not marked with partial content.
    write_and_flush(fd, new_block.data(), magic_size, at);
}

void report_stored(const update_plan& u, const planned_payload& payload) {
    const bootfs::update_payload& up = u.change.payloads[payload.source->index];
    report_header(payload);
    if (up.fate == bootfs::payload_fate::moved) {
        char suffix[32];
        // The address takes at least 8 digits, so 0x1200000 prints as 01200000. Even 16 digits
        // fit: 12 characters of text, 16 digits and the final null make 29 of 32.
        std::snprintf(suffix, sizeof suffix, " moved from %08llx",
                      static_cast<unsigned long long>(up.moved_from));
        report_payload(payload, suffix);
    } else {
        // Any fate but moved and written prints as kept, so callers must first leave out unnamed
        // payloads, as write_update does through stored.
        report_payload(payload, up.fate == bootfs::payload_fate::written ? " written" : " kept");
    }
}

} // namespace

void report_up_to_date(const model& m, const update_plan& u, bool unlisted_told) {
    const plan& p = u.layout;
    cli::report("Data space:\n\n");
    for (const planned_payload& payload : p.payloads) {
        if (!u.stored(payload)) continue;
        report_header(payload);
        report_payload(payload);
    }
    cli::report("\nBoot configurations:\n\n");
    report_positions(m, p, !unlisted_told);
    report_total(p);
}

void write_update(const model& m, const update_plan& u, const card& c, const target& t,
                  bool unlisted_told) {
    const plan& p = u.layout;
    const bootfs::update_plan& change = u.change;
    cli::report("Data space:\n\n");
    for (const planned_payload& payload : p.payloads)
        if (u.stored(payload)) report_stored(u, payload);
    cli::report("\nBoot configurations:\n\n");
    report_positions(m, p, !unlisted_told);

    // An image file grows to hold what is new; it is never shortened.
    if (t.regular() && change.data_end > c.size)
        truncate_checked(t.fd, bootfs::next_payload_offset(change.data_end, 0));
    cli::progress bar(change.bytes_written + change.bytes_moved, t.block());
    for (const bootfs::update_action& a : change.actions) {
        switch (a.what) {
        case bootfs::update_action::type::copy: {
            // The action's offset, not the layout's, says where these bytes go, so a local copy is
            // changed and the plan stays as it is.
            planned_payload copy = p.payloads[a.payload];
            copy.offset = a.offset;
            copy_payload(t, copy, bar);
            bar.clear();
            break;
        }
        case bootfs::update_action::type::barrier:
            stop_if_interrupted(t, true);
            flush_data_checked(t.fd);
            break;
        // The signal check stands before the switch and not inside it, so that a stop does not
        // fall between clearing the magic and writing it back.
        case bootfs::update_action::type::switch_position:
            stop_if_interrupted(t, true);
            switch_position(t, a);
            break;
        }
    }
    if (change.superblock_changes) {
        stop_if_interrupted(t, true);
        write_and_flush(t.fd, p.blocks[0].data(), bootfs::block_size, 0);
    }
    // The planned writes are all made by now, so a signal should no longer cut off the closing
    // report.
    cli::ignore_interruptions();
    report_total(p);
    cli::report("Updated in place: %llu of %llu payload bytes written, %u of 33 blocks changed, "
                "%llu bytes moved\n",
                static_cast<unsigned long long>(change.bytes_written),
                static_cast<unsigned long long>(change.bytes_total), change.blocks_changed,
                static_cast<unsigned long long>(change.bytes_moved));
}

} // namespace conf
