#pragma once

#include "cli/result.h"
#include "partition.h"

#include <cstdint>
#include <string>

namespace unconf {

// A file the export creates: the directory that holds it and its name there.
struct output_file {
    int dir;
    std::string name;
    std::string path; // relative to the configuration directory, as boot.conf and messages say
};

// Creates the file, which must not exist yet, and copies into it the range's bytes that lie
// inside the partition. Returns how many bytes are missing because it ended first.
cli::result<std::uint64_t> save_file(const output_file& out, const partition& part,
                                     const bootfs::payload_range& r);

// Gives the file `from` the second name `to`; false where the filesystem refuses.
bool link_file(const output_file& from, const output_file& to);

} // namespace unconf
