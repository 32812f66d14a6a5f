#pragma once

// Where a path leads when the file at its end may not exist yet.

#include <optional>
#include <string>

namespace os {

// The path with each symbolic link that its last name is followed, also where the file at the
// end does not exist: a relative link is read from the link's directory. Nothing, with errno
// ELOOP, after 40 links.
std::optional<std::string> links_followed(const std::string& path);

} // namespace os
