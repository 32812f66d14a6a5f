#pragma once

// What the fuzz targets share: a scratch directory for each run, and checks on what a run left
// behind.

#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <vector>

namespace fuzz {

namespace fs = std::filesystem;

// Runs a program's main in dir and returns its exit status. Descriptors the run left open are
// closed and the working directory is restored afterwards.
int run_main(int (*program_main)(int, char**), const std::vector<std::string>& args,
             const fs::path& dir);

// Everything below a directory: regular files with their content, directories as "/", and
// anything else (links, devices) as "?".
std::map<std::string, std::string> tree(const fs::path& root);

// Calls visit(path below the root, type) for everything below a directory, where the contents
// do not matter. The type is regular, directory, or unknown for anything else.
void for_each_below(const fs::path& root,
                    const std::function<void(const std::string&, fs::file_type)>& visit);

// Removes path and, for a directory, everything below it; a missing path is no error.
void remove_tree(const fs::path& path);

std::string read_file(const fs::path& path);
void write_file(const fs::path& path, const std::string& content);

// Ends the fuzzing run with a finding.
[[noreturn]] void violated(const char* property);

// A fresh directory of the fuzzer's own, made once (on a memory file system where there is
// one) and removed at exit.
const fs::path& scratch();

} // namespace fuzz
