#include "bootfs/in_place.h"

#include <algorithm>
#include <cstring>
#include <set>
#include <tuple>

namespace bootfs {

std::vector<byte_range> named_ranges(const partition_map& m) {
    std::vector<byte_range> ranges;
    auto add = [&](const payload_ref& r) {
        if (r.data_len != 0) ranges.push_back({r.data_off, r.end()});
    };
    for (const position& p : m.positions) {
        for (const image_entry& i : p.images)
            add(i.payload);
        for (const file_entry& f : p.files)
            add(f.payload);
    }
    return ranges;
}

block_change change_between(const block_bytes& old_block, const block_bytes& new_block) {
    if (old_block == new_block) return block_change::none;
    bool rest_same = std::memcmp(old_block.data() + sector_size, new_block.data() + sector_size,
                                 block_size - sector_size) == 0;
    return rest_same ? block_change::first_sector : block_change::whole;
}

bool gains_file_entries(const block_bytes& old_block, const block_bytes& new_block) {
    position after = decode_position(0, new_block);
    if (after.kind != position_kind::file_list) return false;
    position before = decode_position(0, old_block);
    std::set<std::tuple<std::string, std::uint32_t, std::uint32_t>> listed;
    for (const file_entry& f : before.files)
        listed.emplace(f.name, f.payload.data_off, f.payload.data_len);
    return std::any_of(after.files.begin(), after.files.end(), [&](const file_entry& f) {
        return !listed.count({f.name, f.payload.data_off, f.payload.data_len});
    });
}

std::vector<int> switch_order(const metadata& old_blocks, const metadata& new_blocks) {
    std::vector<int> gaining, others;
    for (int p = 1; p <= n_positions; ++p) {
        const block_bytes& before = old_blocks[static_cast<std::size_t>(p)];
        const block_bytes& after = new_blocks[static_cast<std::size_t>(p)];
        if (change_between(before, after) == block_change::none) continue;
        (gains_file_entries(before, after) ? gaining : others).push_back(p);
    }
    gaining.insert(gaining.end(), others.begin(), others.end());
    return gaining;
}

} // namespace bootfs
