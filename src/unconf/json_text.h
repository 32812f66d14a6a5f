#pragma once

#include <string>
#include <string_view>

namespace unconf {

// The text as a JSON string, quotes included. Control characters become \u00XX, and so does
// each byte that is not part of a valid UTF-8 sequence: a partition's text is bytes in no
// known character set, and the document must stay valid JSON whatever they are.
std::string json_string(std::string_view text);

} // namespace unconf
