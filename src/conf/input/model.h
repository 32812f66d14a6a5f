#pragma once

// The compiler's model of a configuration directory, as the reader fills it. The plan decides
// where everything goes; the model itself never changes after the reading.

#include "bootfs/position_no.h"
#include "bootfs/text.h"
#include "cli/result.h"
#include "os/storage.h"
#include "os/unique_fd.h"

#include <array>
#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <string_view>
#include <sys/stat.h>
#include <sys/types.h>
#include <vector>

namespace conf {

// One payload file, registered once per resolved path.
struct source_file {
    std::string path;      // resolved: absolute, links and "." / ".." resolved
    os::unique_fd fd;      // open read-only from registration until the model goes
    std::size_t index = 0; // its place in sources, which is the order of the data space
};

// One regular file of the files directory, which a file list names.
struct listed_file {
    std::string name;
    const source_file* payload = nullptr;
};

struct slot_image {
    std::uint32_t type; // the image type letter's character code
    const source_file* payload;
    std::string path; // as the slot's line gives it, joined to the configuration directory
};

// One configuration slot.
struct conf_slot {
    bool used = false;                                         // a slot the configuration gives
    bootfs::position_no no = *bootfs::position_no::of_slot(0); // its no=, set by the reader
    std::string path; // the configuration file the slot was read from, for messages
    std::string name;
    std::string bootargs;
    std::vector<slot_image> images; // in the order of their keys in the slot
};

inline constexpr int n_slots = 32;
inline constexpr std::size_t max_files = 400;

struct model {
    std::optional<std::string> device_id;
    std::deque<source_file> sources; // a deque, so that references stay valid as it grows
    std::array<conf_slot, n_slots> confs;
    std::vector<listed_file> files; // in byte order of their names
    os::storage boot_conf;          // an input too, which the target must not be
    std::string boot_conf_path;     // as messages show it
};

// The reader keeps a name to this width, as a fixed-size buffer would.
inline constexpr std::size_t name_max = 1023;
inline constexpr std::size_t device_id_max = 31;
inline constexpr std::size_t file_name_max = 31;

// Text from the configuration directory as a message shows it: control bytes escaped, so that
// a name cannot steer the terminal, and a carriage return shows as \x0d.
inline std::string shown(std::string_view text) {
    return bootfs::escaped(text);
}

// Cuts text to at most max characters, as copying into a fixed-size buffer would.
inline std::string cut(std::string text, std::size_t max) {
    if (text.size() > max) text.resize(max);
    return text;
}

// Reads the configuration file of the directory into the model: every error in it is here.
cli::result<> parse_conf(model& m, const std::string& conf_dir, const char* conf_filename);
// Adds every regular file of the directory as an extra file.
cli::result<> include_files(model& m, const std::string& dir);
// The payload file at path, registered and opened the first time its resolved path is named.
cli::result<const source_file*> add_source(model& m, const std::string& path);

// Refuses, before anything more is read, standard output or error that shares the storage of
// the input file at path (`kelvo-conf conf out.img >>conf/boot.conf` would read its own
// warnings back): "ERROR: standard output is also the input file '<path>'".
cli::result<> refuse_output_into_input(const os::storage& input, const std::string& path);

} // namespace conf
