#pragma once

// The version an uncompressed arm64 kernel Image carries in its banner, "Linux version 6.1.0-13-
// arm64 (...)", so that a listing tells which kernel each slot boots.

#include "bootfs/payload_range.h"
#include "cli/result.h"
#include "partition.h"

#include <map>
#include <optional>
#include <string>

namespace unconf {

// The versions of payloads, each range searched once however many entries name it.
class kernel_versions {
  public:
    explicit kernel_versions(const partition& part) : part_(part) {}

    // The word after the first "Linux version " in the bytes the partition holds of the range,
    // or none where no such banner is found.
    cli::result<std::optional<std::string>> of(const bootfs::payload_range& r);

  private:
    const partition& part_;
    std::map<bootfs::payload_range, std::optional<std::string>> known_;
};

} // namespace unconf
