#pragma once

// The SHA-256 of what a partition stores for a payload, so that a build or an audit can tell
// the bytes on a card from the files it was made from without exporting them.

#include "bootfs/partition_map.h"
#include "cli/result.h"
#include "partition.h"

#include <map>
#include <optional>
#include <string>

namespace unconf {

// The digests of payloads, each range read once however many entries name it.
class payload_hashes {
  public:
    explicit payload_hashes(const partition& part) : part_(part) {}

    // The digest of the range's bytes in lowercase hex, or none where the partition ends
    // before the range does: then it stores only part of the payload.
    cli::result<std::optional<std::string>> of(const bootfs::payload_range& r);

  private:
    const partition& part_;
    std::map<bootfs::payload_range, std::optional<std::string>> known_;
};

} // namespace unconf
