#pragma once

#include "cli/error.h"

#include <cstring>
#include <string>

namespace conf {

// "ERROR: can't read <what>: <error>", the end of every failing read: of a source, named by its
// resolved path, or of the target, named as given.
inline cli::error read_error(const std::string& what, int error) {
    return cli::failure("ERROR: can't read %s: %s\n", what.c_str(), std::strerror(error));
}

} // namespace conf
