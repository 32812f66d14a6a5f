#pragma once

#include "update_plan.h"

#include <string>

namespace conf {

// Prints what --update would change on the card, one line a difference the plan found, or
// that it is up to date. Returns the exit status: 0 for up to date, 1 for any difference.
int report_differences(const update_plan& u, const std::string& target_name);

} // namespace conf
