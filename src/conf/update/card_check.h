#pragma once

#include "target/identity.h"
#include "update/card_update.h"

#include <optional>

#include <string>

namespace conf {

// Prints what --update would change on the card, one line a difference the plan found, or
// that it is up to date. Returns the exit status: 0 for up to date, 1 for any difference.
// other: the card is another board's, which its first line says.
int report_differences(const card_update& u, const std::string& target_name,
                       const std::optional<other_board>& other);

} // namespace conf
