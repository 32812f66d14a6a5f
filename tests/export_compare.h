#pragma once

// Two cards compared by what they mean: each exported by kelvo-unconf, the trees compared file
// by file, so that where a payload lies makes no difference.

#include "harness.h"

#include <gtest/gtest.h>
#include <map>
#include <string>

namespace kt {

using file_tree = std::map<std::string, std::string>;

// The directory kelvo-unconf exports from a card.
inline file_tree exported(const std::string& card, const fs::path& into) {
    fs::remove_all(into);
    run_result r = run_unconf({into.string(), card});
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_EQ(r.out, "");
    return tree(into);
}

// The first difference between two trees, or "" where they are the same; payloads are too
// long to print.
inline std::string difference(const file_tree& a, const file_tree& b) {
    for (const auto& [name, bytes] : a) {
        auto other = b.find(name);
        if (other == b.end()) return name + " is only in the update's export";
        if (other->second == bytes) continue;
        if (name == "boot.conf")
            return "boot.conf:\n" + bytes + "\nwhere a full write's has\n" + other->second;
        return name + " differs";
    }
    for (const auto& [name, bytes] : b)
        if (!a.count(name)) return name + " is only in the full write's export";
    return "";
}

} // namespace kt
