/*
 * Lists an open directory, taking each entry's type from its directory record, or from a stat of
 * the name where the record has none.
 */
#include "dir_list.h"

#include "sandbox.h"

#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

namespace fuzz {

namespace {

using std::filesystem::file_type;

file_type type_of(int dir_fd, const char* name, unsigned char d_type) {
    switch (d_type) {
    case DT_REG:
        return file_type::regular;
    case DT_DIR:
        return file_type::directory;
    case DT_UNKNOWN:
        break;
    default:
        return file_type::unknown;
    }
    // Not every file system fills in the type.
    struct stat st;
    if (fstatat(dir_fd, name, &st, AT_SYMLINK_NOFOLLOW) != 0) return file_type::not_found;
    if (S_ISREG(st.st_mode)) return file_type::regular;
    return S_ISDIR(st.st_mode) ? file_type::directory : file_type::unknown;
}

bool is_dot_or_dot_dot(const char* name) {
    return std::strcmp(name, ".") == 0 || std::strcmp(name, "..") == 0;
}

} // namespace

// Reading advances the descriptor's own position, so fd should be freshly opened; one already read
// to its end lists nothing.
void list_dir(int fd, const std::function<void(const char*, file_type)>& visit) {
    alignas(dirent64) char buffer[8192];
    ssize_t n;
    while ((n = getdents64(fd, buffer, sizeof buffer)) > 0) {
        for (ssize_t at = 0; at < n;) {
            const auto* d = reinterpret_cast<const dirent64*>(buffer + at);
            // The type is settled before visit runs, so visit may remove the entry.
            if (!is_dot_or_dot_dot(d->d_name)) visit(d->d_name, type_of(fd, d->d_name, d->d_type));
            // Records vary in length with their names, so each one's d_reclen leads to the next.
            at += d->d_reclen;
        }
    }
    if (n < 0) violated("cannot list a directory");
}

} // namespace fuzz
