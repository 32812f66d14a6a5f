#include "os/fail.h"
#include "model.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>

namespace conf {

// Two paths name one payload exactly when they resolve to the same text, so a file named by
// several slots, several spellings of its path or also found in files/ is stored once.
data& data_add_file(model& m, const std::string& path) {
    char resolved[PATH_MAX];
    if (!realpath(path.c_str(), resolved))
        os::fail("ERROR: Can't resolve path '%s' (%s)", path.c_str(), std::strerror(errno));
    for (data& d : m.data_list)
        if (d.path == resolved)
            return d;
    int fd = open(resolved, O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        os::fail("ERROR: Can't open file '%s' (%s)", path.c_str(), std::strerror(errno));
    return m.data_list.emplace_back(data{resolved, fd});
}

} // namespace conf
