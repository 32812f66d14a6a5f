#include "card.h"

#include "bootfs/findings.h"
#include "cli/fail.h"
#include "io_checked.h"
#include "os/metadata.h"

#include <cstring>
#include <string_view>
#include <vector>

namespace conf {

namespace {

bool is_sound(const bootfs::partition_map& m) {
    if (m.magic != bootfs::sb_magic || m.version != bootfs::format_version) return false;
    for (const bootfs::finding& f : bootfs::find_faults(m)) {
        std::string_view kind = f.kind;
        if (kind == "overlap" || kind == "past-end" || kind == "in-metadata") return false;
    }
    return true;
}

} // namespace

card read_card(const target& t) {
    card c{{}, {}, target_size(t)};
    const os::metadata_read read = os::read_metadata(*t.device);
    if (read.error != 0) fail_writing(read.error);
    const std::vector<std::uint8_t>& bytes = read.bytes;
    c.map = bootfs::decode_partition(bytes, c.size);
    std::memcpy(c.blocks[0].data(), bytes.data(), std::min(bytes.size(), bootfs::block_size));
    for (std::size_t i = 1; i < c.blocks.size(); ++i)
        c.blocks[i] = c.map.positions[i - 1].block;
    if (!is_sound(c.map))
        cli::fail("ERROR: %s holds no boot partition to update; write it whole without --update\n",
                  t.name.c_str());
    return c;
}

} // namespace conf
