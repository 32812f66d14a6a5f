#pragma once

// The listing of a partition, in a text form for people and scripts and as one JSON document
// for tooling; both hold the same facts.

#include "findings.h"
#include "partition_map.h"

#include <vector>

namespace unconf {

void print_text(const partition_map& m, const std::vector<finding>& findings);
void print_json(const partition_map& m, const std::vector<finding>& findings);

} // namespace unconf
