#pragma once

// The entries of one directory, read with getdents64 into a buffer on the stack: the C
// library's directory streams allocate a large buffer each, which under the sanitizers costs
// more than the rest of a fuzz run.

#include <filesystem>
#include <string>
#include <vector>

namespace fuzz {

struct dir_entry {
    std::string name;
    std::filesystem::file_type type; // of the entry itself, never of what a link names
};

// Everything in the directory open as fd except "." and "..".
std::vector<dir_entry> list_dir(int fd);

} // namespace fuzz
