#pragma once

// The states a power cut can leave on a device, from the writes and barriers a run made: at
// every barrier, what it made durable, with any of the metadata sectors the interval after it
// writes and any of its payload writes on top. A sector is written whole or not at all.

#include "memory_device.h"

#include "bootfs/layout.h"
#include "bootfs/partition_map.h"

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace kt {

// One state: the metadata as a boot loader reads it, and the data space as the durable bytes
// with the payload writes that reached storage.
class cut_state {
  public:
    cut_state(std::vector<std::uint8_t> metadata, const std::vector<std::uint8_t>& durable,
              std::vector<const device_write*> kept)
        : metadata_(std::move(metadata)), durable_(durable), kept_(std::move(kept)) {}

    const std::vector<std::uint8_t>& metadata() const { return metadata_; }
    std::uint64_t size() const { return durable_.size(); }
    // The bytes of a range of the data space.
    std::vector<std::uint8_t> bytes(std::uint64_t offset, std::uint64_t length) const;

  private:
    std::vector<std::uint8_t> metadata_;
    const std::vector<std::uint8_t>& durable_;
    std::vector<const device_write*> kept_;
};

// What a judge says of a state: nothing, or what is wrong with it.
using judge = std::function<std::optional<std::string>(const cut_state&, std::size_t interval)>;

struct cut_limits {
    // The combinations of an interval's metadata sectors (or of its payload writes) that are
    // enumerated whole, up to this many: every subset of 12 sectors written once.
    std::size_t exhaustive = 4096;
    std::size_t sampled = 2000; // else about this many, drawn from the seed
    std::uint32_t seed = 1;
};

struct cut_report {
    std::size_t states = 0;
    std::optional<std::string> failure; // the first, with the interval and what it kept
};

// Judges every state the intervals can leave over the device's bytes before the run, in order,
// and stops at the first that fails.
cut_report judge_cuts(const std::vector<std::uint8_t>& before,
                      const std::vector<write_interval>& intervals, const judge& j,
                      const cut_limits& limits);

} // namespace kt
