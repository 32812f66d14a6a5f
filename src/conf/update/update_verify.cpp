#include "update/update_verify.h"

#include "bootfs/partition_map.h"
#include "cli/report.h"
#include "write/step_executor.h"
#include "write/verify.h"

#include <cstdio>
#include <set>
#include <string>
#include <vector>

namespace conf {

namespace {

bool reads_back(const bootfs::position& p, const std::set<bootfs::payload_range>& bad) {
    for (const bootfs::image_entry& i : p.images)
        if (bad.count(i.payload)) return false;
    for (const bootfs::file_entry& f : p.files)
        if (bad.count(f.payload)) return false;
    return true;
}

// Each position whose block differs, or that names a payload that does, goes back to its old
// version where the update left that intact (the boot loader boots what it booted before),
// else loses its magic (the boot loader passes over it, and the next update writes it again),
// as the library orders it. One line tells each, after the first difference.
cli::error put_back_what_differs(const card_update& u, const read_back& found, os::device& card) {
    const plan& p = u.layout;
    std::vector<bootfs::position_no> wrong;
    for (bootfs::position_no no : bootfs::all_positions()) {
        const bootfs::position now = bootfs::decode_position(no, bootfs::block_of(p.blocks, no));
        if (found.bad_positions.count(no) || !reads_back(now, found.bad_payloads))
            wrong.push_back(no);
    }
    const std::vector<bootfs::payload_range> bad(found.bad_payloads.begin(),
                                                 found.bad_payloads.end());
    std::vector<bootfs::put_back> told;
    if (auto put = carry_out_quietly(bootfs::put_back_steps(u.change, wrong, bad, &told), card);
        !put)
        return std::move(put).error();
    std::string lines;
    char line[96];
    for (const bootfs::put_back& b : told) {
        const bootfs::position now =
            bootfs::decode_position(b.position, bootfs::block_of(p.blocks, b.position));
        const auto& old = u.change.put_back[b.position.index()];
        bootfs::position_kind kind = now.kind;
        if (b.restored) {
            const bootfs::position was = bootfs::decode_position(b.position, *old);
            if (was.kind != bootfs::position_kind::empty) kind = was.kind;
        }
        const bool list = kind == bootfs::position_kind::file_list;
        const int slot = b.position.slot();
        if (b.restored && list)
            std::snprintf(line, sizeof line, "ERROR: file list block %d keeps its old version\n",
                          slot);
        else if (b.restored)
            std::snprintf(line, sizeof line, "ERROR: no=%d keeps its old version\n", slot);
        else if (list)
            std::snprintf(line, sizeof line, "ERROR: file list block %d is unmarked\n", slot);
        else
            std::snprintf(line, sizeof line, "ERROR: no=%d is unmarked\n", slot);
        lines += line;
    }
    cli::report("ERROR: verification failed at byte %llu of the partition\n",
                static_cast<unsigned long long>(*found.first));
    return cli::failure("%s", lines.c_str());
}

} // namespace

cli::result<std::uint64_t> verify_update(const card_update& u, const target& t, bool written) {
    const auto found =
        read_back_all(u.layout, t, written, [&](const planned_payload& p) { return u.stored(p); });
    if (!found) return found.error();
    if (found->first && written) return put_back_what_differs(u, *found, *t.device);
    if (found->first) return verification_error(*found->first);
    return found->compared;
}

} // namespace conf
