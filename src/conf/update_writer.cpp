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

namespace conf {

namespace {

using bootfs::block_bytes;
using bootfs::magic_size;

bool all_zero(const char* bytes, std::size_t n) {
    return std::all_of(bytes, bytes + n, [](char b) { return b == 0; });
}

void write_and_flush(int fd, const void* bytes, std::size_t n, std::uint64_t offset) {
    write_checked(fd, bytes, n, offset);
    flush_data_checked(fd);
}

// Switches one block position from its old block to its new one. Under the rule that a
// device writes one sector whole, any cut leaves the position old, new, or without its magic.
void switch_position(int fd, int position, const block_bytes& old_block,
                     const block_bytes& new_block) {
    const std::uint64_t at = bootfs::block_size * static_cast<std::uint64_t>(position);
    if (bootfs::change_between(old_block, new_block) == bootfs::block_change::first_sector) {
        write_and_flush(fd, new_block.data(), bootfs::sector_size, at);
        return;
    }
    static const block_bytes zeros{};
    const auto* old_bytes = reinterpret_cast<const char*>(old_block.data());
    if (!all_zero(old_bytes, magic_size)) write_and_flush(fd, zeros.data(), magic_size, at);
    if (new_block == zeros) {
        write_and_flush(fd, zeros.data(), zeros.size(), at);
        return;
    }
    block_bytes unmarked = new_block;
    std::fill(unmarked.begin(), unmarked.begin() + magic_size, 0);
    write_and_flush(fd, unmarked.data(), unmarked.size(), at);
    write_and_flush(fd, new_block.data(), magic_size, at);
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
    cli::report("Data space:\n\n");
    // An image file grows to hold what is new; it is never shortened.
    if (t.regular() && u.change.data_end > c.size)
        truncate_checked(t.fd, bootfs::next_payload_offset(u.change.data_end, 0));
    cli::progress bar(u.change.bytes_written, t.block());
    for (const planned_payload& payload : p.payloads) {
        if (!u.stored(payload)) continue;
        report_header(payload);
        if (u.written(payload)) copy_payload(t, payload, bar);
        bar.clear();
        report_payload(payload);
    }
    if (u.change.bytes_written != 0) flush_data_checked(t.fd);

    cli::report("\nBoot configurations:\n\n");
    report_positions(m, p, !unlisted_told);
    for (int position : u.change.order) {
        stop_if_interrupted(t, true);
        switch_position(t.fd, position, c.blocks[static_cast<std::size_t>(position)],
                        p.blocks[static_cast<std::size_t>(position)]);
    }
    if (u.change.superblock_changes) {
        stop_if_interrupted(t, true);
        write_and_flush(t.fd, p.blocks[0].data(), bootfs::block_size, 0);
    }
    cli::ignore_interruptions();
    report_total(p);
    cli::report("Updated in place: %llu of %llu payload bytes written, %u of 33 blocks changed\n",
                static_cast<unsigned long long>(u.change.bytes_written),
                static_cast<unsigned long long>(u.change.bytes_total), u.change.blocks_changed);
}

} // namespace conf
