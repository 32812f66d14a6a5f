#pragma once

#include "card.h"
#include "model.h"
#include "update_plan.h"

#include <string>

namespace conf {

// Prints what --update would change on the card, one line a difference, or that it is up to
// date. Returns the exit status: 0 for up to date, 1 for any difference.
int report_differences(const model& m, const update_plan& u, const card& c, card_contents& contents,
                       const std::string& target_name);

} // namespace conf
