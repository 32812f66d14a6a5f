/*
 * Reads a target's metadata area into a card, the decoded map beside the raw blocks, and ends the
 * run when the faults found make it unfit for an update.
 */
#include "card.h"

#include "bootfs/findings.h"
#include "cli/fail.h"
#include "io_checked.h"
#include "os/io.h"

#include <cstring>
#include <vector>

namespace conf {

card read_card(const target& t) {
    card c{{}, {}, target_size(t)};
    std::vector<std::uint8_t> bytes(bootfs::data_space_start);
    os::read_result r = os::read_full(t.fd, bytes.data(), bytes.size(), 0);
    if (r.error != 0) fail_writing(r.error);
    bytes.resize(r.done);
    c.map = bootfs::decode_partition(bytes, c.size);
    std::memcpy(c.blocks[0].data(), bytes.data(), std::min(bytes.size(), bootfs::block_size));
    // Block 0 was copied from the start of the target; block i belongs to the position at index i
    // - 1, so blocks[1] comes from positions[0].
    for (std::size_t i = 1; i < c.blocks.size(); ++i)
        c.blocks[i] = c.map.positions[i - 1].block;
    if (!bootfs::fit_for_update(bootfs::find_faults(c.map)))
        cli::fail("ERROR: %s holds no boot partition to update; write it whole without --update\n",
                  t.name.c_str());
    return c;
}

} // namespace conf
