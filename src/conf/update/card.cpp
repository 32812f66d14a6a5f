/*
 * Gets the target's size, reads its metadata through its device and decodes it, then hands back
 * map, raw blocks and size together, or an error if the format is not this one or a finding makes
 * it unfit for an update.
 */
#include "update/card.h"

#include "bootfs/findings.h"
#include "input/read_error.h"
#include "os/metadata.h"

#include <cstring>
#include <vector>

namespace conf {

cli::result<card> read_card(const target& t) {
    const auto size = target_size(t);
    if (!size) return size.error();
    card c{{}, {}, *size};
    const os::metadata_read read = os::read_metadata(*t.device);
    if (read.error != 0) return read_error(t.name, read.error);
    const std::vector<std::uint8_t>& bytes = read.bytes;
    c.map = bootfs::decode_partition(bytes, c.size);
    // The smaller of the two lengths keeps the copy inside both buffers: a target shorter than one
    // block fills only the front of block 0.
    std::memcpy(c.blocks[0].data(), bytes.data(), std::min(bytes.size(), bootfs::block_size));
    for (const bootfs::position& p : c.map.positions)
        bootfs::block_of(c.blocks, p.no) = p.block;
    // Checked before the findings, so that a target of another format is told it has no boot
    // partition, not an unsound one.
    if (!holds_this_format(c.map)) return no_boot_partition(t.name.c_str());
    // Named by the first finding, in the order --list gives them, that keeps an update from
    // knowing which bytes it keeps.
    const std::vector<bootfs::finding> findings = bootfs::find_faults(c.map);
    if (const bootfs::finding* f = bootfs::first_unfit_for_update(findings))
        return cli::failure("ERROR: %s holds an unsound boot partition (%s); write it whole "
                            "without --update\n",
                            t.name.c_str(), bootfs::traits(f->kind).code);
    return c;
}

} // namespace conf
