#pragma once

// The daily job of a device, scaled, as the update tests replay it: each upgrade brings a
// kernel and an initramfs that slot 0 boots, the slots after it keep the pairs before, and the
// firmware and the device tree change now and then.

#include <cstdint>
#include <utility>

namespace kt {

struct daily_job {
    const char* what;
    std::uint64_t data_space;              // bytes
    std::pair<int, int> kernel, initramfs; // size ranges, bytes
    int kept;                              // pairs on the card
    int firmware_every, device_tree_every; // upgrades between changes; 0: never
    int files;                             // extra files, of which some change
    int upgrades;
};

} // namespace kt
