/*
 * Turns a plan into a write job, the steps together with what their report needs, and hands it to
 * the executor. write_partition builds the job through full_write_job and passes both halves to
 * carry_out. The report refers to the model and plan rather than owning them, so both must outlive
 * the job.
 */
#include "write/step_lists.h"

#include "bootfs/data_space.h"
#include "bootfs/write_steps.h"

#include <vector>

namespace conf {

namespace {

// The payloads a full write copies, from their sources to their planned places.
std::vector<bootfs::payload_write> payload_writes(const plan& p) {
    std::vector<bootfs::payload_write> writes;
    for (std::size_t i = 0; i < p.payloads.size(); ++i) {
        const planned_payload& pp = p.payloads[i];
        writes.push_back({i, pp.skipped, pp.offset, pp.length});
    }
    return writes;
}

std::vector<std::size_t> all_payloads(const plan& p) {
    std::vector<std::size_t> listed(p.payloads.size());
    for (std::size_t i = 0; i < listed.size(); ++i)
        listed[i] = i;
    return listed;
}

} // namespace

// Each entry of stored must be a valid index into p.payloads; nothing here checks it.
std::vector<bootfs::payload_range> held_ranges(const plan& p, std::span<const std::size_t> stored) {
    std::vector<bootfs::payload_range> held{{0, bootfs::data_space_start}};
    for (std::size_t i : stored)
        held.push_back(p.payloads[i].range());
    return held;
}

write_job full_write_job(const model& m, const plan& p, bool strict,
                         std::span<const bootfs::payload_range> foreign) {
    write_job job{bootfs::full_write_steps(p.blocks, payload_writes(p), p.end),
                  {m, p, all_payloads(p), {}, p.end - bootfs::data_space_start, strict, false}};
    // Runs once the job exists because it reads back the report's list, which names every payload,
    // so no planned payload is wiped.
    bootfs::add_wipe_steps(job.steps, foreign, held_ranges(p, job.report.listed));
    return job;
}

cli::result<> write_partition(const model& m, const plan& p, os::device& dev, const target& t,
                              bool strict) {
    const write_job job = full_write_job(m, p, strict, t.foreign_magics);
    return carry_out(job.steps, job.report, dev, t);
}

} // namespace conf
