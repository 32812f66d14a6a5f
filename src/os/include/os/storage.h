#pragma once

// One storage under its many names. A regular file is itself, and on an overlay the file of a
// layer that its merged path shows; a loop device, a partition of one and a second loop device
// over the same file are all the file behind them; a partition of any other disk is its own
// storage, which the whole disk holds too. What is decided here takes plain values, which
// storage_facts.h reads from the system.

#include <optional>
#include <string>
#include <sys/types.h>
#include <vector>

namespace os {

// A file as the system knows it, whatever path leads to it.
struct file_id {
    dev_t dev = 0;
    ino_t ino = 0;
    bool operator==(const file_id&) const = default;
};

// The file at one place of an overlay's layer.
struct layer_file {
    file_id id;
    std::string path;
};

// A regular file as a path or a descriptor names it, and where that is an overlay's merged
// path, the regular file of each layer at the same place: the upper layer's, then each lower
// layer's from the top, nothing where a layer holds none.
struct regular_file {
    file_id id;
    std::vector<std::optional<layer_file>> layers; // empty off an overlay
    bool on_overlay = false;
};

// What the system says of one file, from which storage_of decides.
struct file_facts {
    enum class kind { other, regular, block };
    kind what = kind::other; // other: a pipe, a terminal, a directory, a missing file
    regular_file file;       // a regular file
    dev_t rdev = 0;          // a block device
    dev_t disk = 0;          // the whole disk that holds the block device: rdev where it is none
    std::optional<regular_file> backing; // the file behind a loop device or a partition of one
};

struct storage {
    bool file = false; // a regular file, or the file behind a loop device or a partition of one
    file_id id;
    dev_t device = 0; // a block device that no file is behind
    dev_t disk = 0;   // the whole disk that holds it: itself where it is no partition
};

inline storage file_storage(file_id id) {
    return {true, id, 0, 0};
}

// The layer file whose bytes a merged path shows: the upper layer's where it exists, else the
// first lower layer's that does. None off an overlay, or where no layer holds the file at that
// place (its directory was renamed, or the layers are out of this process's reach).
const layer_file* shown_layer(const regular_file& f);

// A file on an overlay whose shown layer file cannot be found (layers named by relative paths,
// a renamed directory's redirect, layers out of this process's reach): its storage is the
// merged file alone, so a loop device or a lock on the layer file goes unseen.
inline bool layer_unknown(const regular_file& f) {
    return f.on_overlay && !shown_layer(f);
}

// What the file is stored in; a file of another kind is no storage: nothing is set.
storage storage_of(const file_facts& f);

// Whether writing to one can change the bytes of the other: one file, one device, or a
// partition and the whole disk that holds it.
bool share_storage(const storage& a, const storage& b);

} // namespace os
