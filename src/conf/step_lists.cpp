/*
 * Turns a finished plan into the ordered steps of a write, paired with the data for its report,
 * and hands both to carry_out. A full write takes every planned payload, while an update takes
 * only those marked written and also needs the blocks the card holds now. Both share the two list
 * helpers, whose flag chooses between all payloads and a subset.
 */
#include "step_lists.h"

#include "bootfs/data_space.h"
#include "bootfs/write_steps.h"
#include "cli/report.h"

#include <vector>

namespace conf {

namespace {

// The payloads a write copies, from their sources to their planned places.
std::vector<bootfs::payload_write> payload_writes(const plan& p, bool only_written) {
    std::vector<bootfs::payload_write> writes;
    for (std::size_t i = 0; i < p.payloads.size(); ++i) {
        const planned_payload& pp = p.payloads[i];
        // The index i is the payload's place in the plan, not in this list, so it stays right when
        // some are left out: of payloads 0, 1 and 2 with 1 not written, an update lists 0 and 2.
        if (!only_written || pp.written) writes.push_back({i, pp.skipped, pp.offset, pp.length});
    }
    return writes;
}

std::vector<std::size_t> listed_payloads(const plan& p, bool only_named) {
    std::vector<std::size_t> listed;
    for (std::size_t i = 0; i < p.payloads.size(); ++i)
        if (!only_named || p.payloads[i].named) listed.push_back(i);
    return listed;
}

} // namespace

write_job full_write_job(const model& m, const plan& p, bool strict) {
    return {bootfs::full_write_steps(p.blocks, payload_writes(p, false), p.end),
            {m, p, listed_payloads(p, false), p.end - bootfs::data_space_start, strict}};
}

write_job update_job(const model& m, const update_plan& u, const card& c, bool strict) {
    // An image file grows to hold what is new; it is never shortened.
    const std::uint64_t grown =
        u.data_end > c.size ? bootfs::next_payload_offset(u.data_end, 0) : 0;
    // grown is 0 where the new data ends within the card's present size.
    return {bootfs::update_steps(c.blocks, u.layout.blocks, payload_writes(u.layout, true), u.order,
                                 grown),
            {m, u.layout, listed_payloads(u.layout, true), u.bytes_written, strict}};
}

void write_partition(const model& m, const plan& p, os::device& dev, const target& t, bool strict) {
    const write_job job = full_write_job(m, p, strict);
    carry_out(job.steps, job.report, dev, t);
}

void write_update(const model& m, const update_plan& u, const card& c, os::device& dev,
                  const target& t, bool strict) {
    const write_job job = update_job(m, u, c, strict);
    carry_out(job.steps, job.report, dev, t);
    cli::report("Updated in place: %llu of %llu payload bytes written, %u of 33 blocks changed\n",
                static_cast<unsigned long long>(u.bytes_written),
                static_cast<unsigned long long>(u.bytes_total), u.blocks_changed);
}

} // namespace conf
