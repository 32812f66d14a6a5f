#pragma once

// The listing of a partition, in a text form for people and scripts and as one JSON document
// for tooling; both hold the same facts.

#include "bootfs/findings.h"
#include "bootfs/partition_map.h"
#include "cli/result.h"
#include "kernel_version.h"
#include "payload_hash.h"

#include <vector>

namespace unconf {

// An arm64 kernel Image shows the version of its banner, where it has one. A read of the
// partition that fails stops the listing where it is.
cli::result<> print_text(const bootfs::partition_map& m,
                         const std::vector<bootfs::finding>& findings, kernel_versions& versions);
// Each image and file entry carries the SHA-256 of its stored bytes, null where the partition
// holds only part of them.
cli::result<> print_json(const bootfs::partition_map& m,
                         const std::vector<bootfs::finding>& findings, payload_hashes& hashes,
                         kernel_versions& versions);

} // namespace unconf
