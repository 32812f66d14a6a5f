#pragma once

#include "model.h"
#include "plan.h"
#include "target.h"

namespace conf {

// Carries out the plan and prints its report, in an order that an interruption at any moment
// cannot turn into a partition that looks valid and is not: the old superblock and block
// positions are zeroed and flushed first, then the payloads and the new block positions go out
// and are flushed, and the superblock with its magic comes last. strict: --strict is given, so
// the warning of files left unlisted was printed before the target was opened.
void write_partition(const model& m, const plan& p, const target& t, bool strict);

} // namespace conf
