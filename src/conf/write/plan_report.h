#pragma once

// The report's lines, each taken from the plan. The writer prints them step by step as the
// write proceeds, so that a run that fails part way has printed what it did up to there.

#include "input/model.h"
#include "write/plan.h"

#include <string>

namespace conf {

// What a payload's first bytes are, when that is worth a line: before its copy.
void report_header(const planned_payload& p);

// Where a payload went: after its copy. An update ends the line with what it did.
void report_payload(const planned_payload& p, const std::string& suffix = {});

// The extra files that found no free block position, if any, and whether the run stores them
// all the same: a full write does, an update does not.
void warn_unlisted(const model& m, const bootfs::positions_plan& positions, bool update);

// The configurations and file lists of the block positions, then, unless they were told
// before, the files left unlisted, which an update does not store.
void report_positions(const model& m, const plan& p, bool with_unlisted, bool update);

void report_total(const plan& p);

} // namespace conf
