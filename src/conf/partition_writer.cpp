/*
 * Writes a finished plan to the target in stages: zeroed metadata, payloads, block positions, then
 * the superblock. Flushes separate the stages, so each starts from what the one before left on
 * storage. The report is printed along the way.
 */
#include "partition_writer.h"

#include "bootfs/data_space.h"
#include "cli/interrupt.h"
#include "cli/progress.h"
#include "cli/report.h"
#include "io_checked.h"
#include "payload_copy.h"
#include "plan_report.h"

namespace conf {

void write_partition(const model& m, const plan& p, const target& t, bool unlisted_told) {
    static const metadata_blocks zeros{};
    stop_if_interrupted(t, false);
    write_checked(*t.device, zeros.data(), sizeof zeros, 0);
    flush_data_checked(*t.device);

    cli::report("Data space:\n\n");
    cli::progress bar(p.end - bootfs::data_space_start, t.block());
    for (const planned_payload& payload : p.payloads) {
        report_header(payload);
        copy_payload(t, payload, bar);
        bar.clear();
        report_payload(payload);
    }
    stop_if_interrupted(t, true);
    if (t.regular())
        truncate_checked(*t.device, p.end); // a loop device drops a partial last sector

    cli::report("\nBoot configurations:\n\n");
    report_positions(m, p, !unlisted_told);
    stop_if_interrupted(t, true);
    // The blocks after blocks[0] lie back to back, so one write covers every position while the
    // superblock is held back.
    write_checked(*t.device, p.blocks[1].data(), bootfs::n_positions * bootfs::block_size,
                  bootfs::position_offset(0));
    bar.flushing();
    // Without this flush the device could store the superblock before the data it vouches for.
    flush_data_checked(*t.device);
    bar.clear();

    stop_if_interrupted(t, true);
    write_checked(*t.device, p.blocks[0].data(), bootfs::block_size, 0);
    // A device now holds the whole partition; an image file is whole once it replaces the old.
    if (!t.regular()) cli::ignore_interruptions();
    report_total(p);
}

} // namespace conf
