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

namespace {

// A listed file as an entry names it.
using listed_file = std::tuple<std::string, std::uint32_t, std::uint32_t>;

std::set<listed_file> files_listed(const block_bytes& block) {
    std::set<listed_file> files;
    position p = decode_position(0, block);
    if (p.kind == position_kind::file_list)
        for (const file_entry& f : p.files)
            files.emplace(f.name, f.payload.data_off, f.payload.data_len);
    return files;
}

} // namespace

std::vector<int> switch_order(const metadata& old_blocks, const metadata& new_blocks) {
    std::vector<int> pending;
    std::array<std::set<listed_file>, 1 + n_positions> now, after;
    std::set<listed_file> kept; // what the new layout lists
    for (int p = 1; p <= n_positions; ++p) {
        const auto i = static_cast<std::size_t>(p);
        if (change_between(old_blocks[i], new_blocks[i]) == block_change::none) continue;
        pending.push_back(p);
        now[i] = files_listed(old_blocks[i]);
        after[i] = files_listed(new_blocks[i]);
        kept.insert(after[i].begin(), after[i].end());
    }
    // A position that does not change lists the same files throughout.
    for (int p = 1; p <= n_positions; ++p)
        if (std::find(pending.begin(), pending.end(), p) == pending.end()) {
            const auto i = static_cast<std::size_t>(p);
            now[i] = files_listed(old_blocks[i]);
            kept.insert(now[i].begin(), now[i].end());
        }
    auto listed_elsewhere = [&](const listed_file& f, std::size_t p) {
        for (std::size_t q = 1; q < now.size(); ++q)
            if (q != p && now[q].count(f)) return true;
        return false;
    };
    auto may_switch = [&](int p) {
        const auto i = static_cast<std::size_t>(p);
        return std::all_of(now[i].begin(), now[i].end(), [&](const listed_file& f) {
            return after[i].count(f) || !kept.count(f) || listed_elsewhere(f, i);
        });
    };
    std::vector<int> order;
    while (!pending.empty()) {
        auto next = std::find_if(pending.begin(), pending.end(), may_switch);
        if (next == pending.end()) next = pending.begin();
        const auto i = static_cast<std::size_t>(*next);
        now[i] = after[i];
        order.push_back(*next);
        pending.erase(next);
    }
    return order;
}

} // namespace bootfs
