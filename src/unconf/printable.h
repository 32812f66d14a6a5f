#pragma once

#include <string>
#include <string_view>

namespace unconf {

// A name from the partition as a message may show it: control bytes (0x01 to 0x1f and 0x7f)
// become \xNN, so that a name cannot steer the terminal it is printed on.
std::string printable(std::string_view raw);

} // namespace unconf
