/*
 * Resolves the symbolic link a path ends in, hop by hop, until readlink fails, giving up with
 * ELOOP after 40 hops.
 */
#include "os/links.h"

#include <cerrno>
#include <climits>
#include <unistd.h>

namespace os {

std::optional<std::string> links_followed(const std::string& path) {
    std::string at = path;
    for (int hops = 0; hops < 40; ++hops) {
        char link[PATH_MAX];
        ssize_t n = readlink(at.c_str(), link, sizeof link - 1);
        if (n < 0) return at; // no link (or none to follow): the path itself
        std::string to(link, static_cast<std::size_t>(n));
        std::size_t slash = at.rfind('/');
        // A relative target starts from the link's own directory: /a/b pointing to c gives /a/c.
        at = to.front() == '/' || slash == std::string::npos ? to : at.substr(0, slash + 1) + to;
    }
    errno = ELOOP;
    return {};
}

} // namespace os
