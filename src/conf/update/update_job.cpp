/*
 * Turns a planned update into a list of steps and the data for its report, and carries them out.
 * update_job gathers the copies, the new file length, the payloads to list and their line endings;
 * write_update hands the job to carry_out and adds the closing line. report_up_to_date prints the
 * layout alone and writes nothing to the card.
 */
#include "update/update_job.h"

#include "bootfs/data_space.h"
#include "bootfs/write_steps.h"
#include "cli/report.h"
#include "write/plan_report.h"

#include <cstdio>
#include <string>
#include <vector>

namespace conf {

namespace {

// The copies of an update, in the order of its plan: new payloads and moved ones, each from its
// source.
std::vector<bootfs::payload_write> update_copies(const card_update& u) {
    std::vector<bootfs::payload_write> writes;
    for (const bootfs::update_action& a : u.change.actions)
        if (a.what == bootfs::update_action::type::copy) {
            // The action's payload number indexes the layout. The copy reads its source from
            // pp.skipped on and goes to the action's own offset.
            const planned_payload& pp = u.layout.payloads[a.payload];
            writes.push_back({a.payload, pp.skipped, a.offset, pp.length});
        }
    return writes;
}

// Source indices of the payloads some position names. The report lists them, and update_job also
// derives from them the ranges that a wipe must spare.
std::vector<std::size_t> stored_payloads(const card_update& u) {
    std::vector<std::size_t> listed;
    for (const planned_payload& pp : u.layout.payloads)
        if (u.stored(pp)) listed.push_back(pp.source->index);
    return listed;
}

// What an update did with each payload, at the end of its line.
std::vector<std::string> suffixes(const card_update& u) {
    // One entry for each planned payload, an empty one for an unnamed payload too, so that the
    // indices stay in step with change.payloads.
    std::vector<std::string> suffix;
    for (const bootfs::update_payload& up : u.change.payloads) {
        // The longest text fits: 12 characters before the number, at most 16 hex digits and the
        // terminator make 29. An old offset of 0x1200000 reads " moved from 01200000".
        char text[32] = "";
        if (up.fate == bootfs::payload_fate::moved)
            std::snprintf(text, sizeof text, " moved from %08llx",
                          static_cast<unsigned long long>(up.moved_from));
        else if (up.fate == bootfs::payload_fate::written)
            std::snprintf(text, sizeof text, " written");
        else if (up.fate == bootfs::payload_fate::kept)
            std::snprintf(text, sizeof text, " kept");
        suffix.emplace_back(text);
    }
    return suffix;
}

} // namespace

write_job update_job(const model& m, const card_update& u, const card& c, bool strict,
                     std::span<const bootfs::payload_range> foreign) {
    const bootfs::update_plan& change = u.change;
    // An image file grows to hold what is new; it is never shortened.
    const std::uint64_t grown =
        change.data_end > c.size ? bootfs::next_payload_offset(change.data_end, 0) : 0;
    // A moved payload is copied as well, so the report's byte count takes both sums: 3 MiB written
    // and 1 MiB moved make 4 MiB.
    write_job job{bootfs::update_steps(change, c.blocks[0], update_copies(u), grown),
                  {m, u.layout, stored_payloads(u), suffixes(u),
                   change.bytes_written + change.bytes_moved, strict, true}};
    // Needs the finished job, as the held ranges come from its list of stored payloads; a magic
    // found inside one of those is payload data.
    bootfs::add_wipe_steps(job.steps, foreign, held_ranges(u.layout, job.report.listed));
    return job;
}

cli::result<> write_update(const model& m, const card_update& u, const card& c, os::device& dev,
                           const target& t, bool strict) {
    const write_job job = update_job(m, u, c, strict, t.foreign_magics);
    // A failed step returns here, so the closing line appears only after the whole list was
    // carried out.
    if (auto carried = carry_out(job.steps, job.report, dev, t); !carried) return carried;
    cli::report("Updated in place: %llu of %llu payload bytes written, %u of 33 blocks changed, "
                "%llu bytes moved\n",
                static_cast<unsigned long long>(u.change.bytes_written),
                static_cast<unsigned long long>(u.change.bytes_total), u.change.blocks_changed,
                static_cast<unsigned long long>(u.change.bytes_moved));
    return {};
}

void report_up_to_date(const model& m, const card_update& u, bool strict) {
    const plan& p = u.layout;
    cli::report("Data space:\n\n");
    for (const planned_payload& payload : p.payloads) {
        // A payload that no position names has no place on the card to report.
        if (!u.stored(payload)) continue;
        report_header(payload);
        report_payload(payload);
    }
    cli::report("\nBoot configurations:\n\n");
    report_positions(m, p, !strict, true);
    report_total(p);
}

} // namespace conf
