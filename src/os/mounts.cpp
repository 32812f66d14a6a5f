#include "os/mounts.h"

#include <fstream>
#include <sstream>
#include <string>
#include <sys/sysmacros.h>

namespace os {

bool on_devtmpfs(dev_t dev) {
    // Each line: id, parent id, MAJ:MIN, root, mount point, options, optional fields, "-",
    // the type, the source, the super options.
    std::ifstream table("/proc/self/mountinfo");
    const std::string number = std::to_string(major(dev)) + ":" + std::to_string(minor(dev));
    for (std::string line; std::getline(table, line);) {
        std::istringstream fields(line);
        std::string id, parent, majmin;
        if (!(fields >> id >> parent >> majmin) || majmin != number) continue;
        const std::size_t dash = line.find(" - ");
        if (dash == std::string::npos) continue;
        std::istringstream rest(line.substr(dash + 3));
        std::string type;
        if (rest >> type) return type == "devtmpfs";
    }
    return false;
}

} // namespace os
