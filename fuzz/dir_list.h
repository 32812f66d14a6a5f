#pragma once

// The entries of one directory, read with getdents64 into a buffer on the stack: the C
// library's directory streams allocate a large buffer each, and a fuzz run lists several
// directories thousands of times a second.

#include <filesystem>
#include <functional>

namespace fuzz {

// Calls visit(name, type) for everything in the directory open as fd except "." and "..";
// the type is the entry's own, never that of what a link names. Removing an entry that was
// visited does not disturb the rest of the listing.
void list_dir(int fd, const std::function<void(const char*, std::filesystem::file_type)>& visit);

} // namespace fuzz
