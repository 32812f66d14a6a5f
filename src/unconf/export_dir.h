#pragma once

// The new configuration directory and its subdirectories, each held by a descriptor that was
// opened without following a link. Whatever later replaces one of their names, every file the
// export creates lands in a directory it made itself.

#include "cli/result.h"
#include "os/unique_fd.h"

namespace unconf {

struct export_dirs {
    int root; // the configuration directory
    int files;
    int splash;
};

// Creates conf_dir, which must not exist yet, and opens it.
cli::result<os::unique_fd> make_conf_dir(const char* conf_dir);

// Creates and opens a subdirectory of the configuration directory; a failure is the given text
// through the system error printer.
cli::result<os::unique_fd> make_subdir(int conf_dir, const char* name, const char* failure);

} // namespace unconf
