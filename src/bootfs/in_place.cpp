/*
 * Collects the payload ranges that entries name, in position order with images before files; empty
 * ranges are dropped, shared ones appear repeatedly.
 */
#include "bootfs/in_place.h"

namespace bootfs {

std::vector<payload_range> named_ranges(const partition_map& m) {
    std::vector<payload_range> ranges;
    auto add = [&](const payload_range& r) {
        if (!r.empty()) ranges.push_back(r);
    };
    for (const position& p : m.positions) {
        for (const image_entry& i : p.images)
            add(i.payload);
        for (const file_entry& f : p.files)
            add(f.payload);
    }
    return ranges;
}

} // namespace bootfs
