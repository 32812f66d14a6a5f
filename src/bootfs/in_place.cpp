#include "bootfs/in_place.h"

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

} // namespace bootfs
