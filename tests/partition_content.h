/*
 * Reads the names, arguments and payload bytes of a partition into maps, so that two images with
 * different layouts can be compared by what they hold. The decoded map tells where each payload
 * lies, and its bytes are then read from the image file. Equality decides whether two contents
 * match, and first_difference puts a mismatch into words.
 */
#pragma once

#include "partition.h"

#include <map>
#include <string>

namespace kt {

// What a partition holds, without its offsets.
struct content {
    std::string device_id;
    struct slot {
        std::string name, args;
        std::map<char, std::string> images; // by type letter
        bool operator==(const slot&) const = default;
    };
    // Only configurations get an entry, so a slot that is missing here may still hold a file list.
    std::map<int, slot> slots;
    // Files of all lists share one map, so which position lists a file does not count.
    std::map<std::string, std::string> files;
    bool operator==(const content&) const = default;
};

inline content read_content(const fs::path& image) {
    content c;
    const bootfs::partition_map m = read_map(image);
    c.device_id = m.device_id;
    for (const bootfs::position& p : m.positions) {
        if (p.kind == bootfs::position_kind::configuration) {
            // The subscript creates the entry, so a configuration without images still appears.
            content::slot& s = c.slots[p.no.slot()];
            s.name = p.name;
            s.args = p.boot_args;
            for (const bootfs::image_entry& i : p.images)
                s.images[i.letter] = read_file(image, i.payload.offset, i.payload.length);
        } else if (p.kind == bootfs::position_kind::file_list) {
            for (const bootfs::file_entry& f : p.files)
                c.files[f.name] = read_file(image, f.payload.offset, f.payload.length);
        }
    }
    return c;
}

// The first difference between two contents, for a failure message.
inline std::string first_difference(const content& a, const content& b) {
    if (a.device_id != b.device_id)
        return "device_id '" + a.device_id + "' vs '" + b.device_id + "'";
    for (int slot = 0; slot < 32; ++slot) {
        auto x = a.slots.find(slot), y = b.slots.find(slot);
        // True when exactly one side has the slot. If neither has it, the next test skips it.
        if ((x == a.slots.end()) != (y == b.slots.end()))
            return "slot " + std::to_string(slot) + " only on one side";
        if (x == a.slots.end()) continue;
        if (x->second.name != y->second.name)
            return "slot " + std::to_string(slot) + " name '" + x->second.name + "' vs '" +
                   y->second.name + "'";
        if (x->second.args != y->second.args)
            return "slot " + std::to_string(slot) + " bootargs differ";
        if (x->second.images != y->second.images)
            return "slot " + std::to_string(slot) + " images differ";
    }
    // This walk covers only the names in a. Once all of them are found equal in b, a differing
    // count can only mean extra files in b: with x in a and x, y in b, the walk passes and the
    // result is "1 files vs 2".
    for (const auto& [name, bytes] : a.files)
        if (!b.files.count(name) || b.files.at(name) != bytes)
            return "file '" + name + "' missing or different";
    if (a.files.size() != b.files.size())
        return std::to_string(a.files.size()) + " files vs " + std::to_string(b.files.size());
    return "none";
}

} // namespace kt
