#pragma once

#include <string>
#include <string_view>

namespace unconf {

// Text from a partition as it may be shown on a terminal: the control bytes 0x01 to 0x1f and
// 0x7f become \x followed by two hex digits, so a name cannot move the cursor or break a line.
// Every other byte stands as it is.
std::string safe_text(std::string_view text);

} // namespace unconf
