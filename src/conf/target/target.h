#pragma once

#include "input/model.h"
#include "os/device.h"
#include "os/unique_fd.h"
#include "target/image_replacement.h"
#include "write/plan.h"

#include <memory>
#include <string>
#include <vector>

namespace conf {

enum class target_kind {
    device, // a block device, written in place
    image,  // an image file, replaced whole by a new file beside it
    null,   // /dev/null, which keeps nothing: a dry run
};

struct target_options {
    bool force;    // overwrite what another tool left there
    bool in_place; // an update: an existing target, an image file written where it is
    // Where given, puts a test's device over each one the target is read and written through.
    os::device_wrapper wrap = {};
};

struct target {
    // Where the partition goes: the device, the new image file, the image file itself under
    // --update, or /dev/null. The target owns it; commit_target closes it, checked.
    int fd = -1;
    // What the run reads and writes at fd; a test may put its own in its place.
    std::unique_ptr<os::device> device;
    target_kind kind = target_kind::null;
    std::string name; // as given, for messages
    bool in_place = false;
    bool regular() const { return kind == target_kind::image; }
    bool block() const { return kind == target_kind::device; }

    // Of a forced write in place: where other tools' magics lie, which the write zeros where
    // the partition does not hold their bytes.
    std::vector<bootfs::payload_range> foreign_magics;

    // Of an image file: the new file's place and names, and where leftovers lie.
    new_image_file image;
    // Held for their locks until the end: the old image file that the new one replaces, a loop
    // device's backing file, and the file of an overlay's layer that the merged path of either
    // shows.
    os::unique_fd old_file;
    os::unique_fd backing_file;
    os::unique_fd layer_file;
    // What the old image file holds, read for the card it was.
    std::unique_ptr<os::device> old_device;
};

// Opens the target once the configuration has been read and the partition planned, and
// refuses, before any write, a target that is not a block device, an image file or /dev/null;
// an image file under /dev; a target whose storage (a loop device's backing file, also through
// a partition or a second loop device, and the layer file that an overlay's merged path shows)
// is an input, the standard output or error, or locked by another process; that holds another
// tool's signature (unless forced), backs an attached loop device (or has one that does not
// answer in time), is a whole disk with partitions, or is too small for the plan; and an image
// file written anew that has other names (unless forced). A block device is opened exclusively,
// so that a mounted one is refused. For an image file written anew a new file is made beside it,
// which the write fills, and what killed runs left there is removed. Every read of the target
// goes through its device, from the first.
target open_target(const model& m, const plan& p, const char* blk_dev, target_options options);

// Opens the target read-only for a look at what it holds, refusing what open_target refuses
// for its kind, and standard output or error that shares its storage; nothing is locked or
// probed, and nothing removed.
target open_target_to_read(const char* blk_dev, const os::device_wrapper& wrap);

// The size of the opened target: a device's, a file's.
std::uint64_t target_size(const target& t);

// Where a signal stops the run: before the image file is replaced, or on a device before
// (written false) or after its first write. Prints what the target now holds and exits with
// 128 and the signal's number. Does nothing when no signal was caught.
void stop_if_interrupted(const target& t, bool written);

// Brings the partition to storage and closes it; a write error that only surfaces on the way
// to storage is still reported. An image file is then renamed over the old one, and the rename
// brought to storage. Only the target is flushed, never the whole system.
void commit_target(target& t);

// Removes what killed runs left beside an image file that an update is about to write.
void remove_leftovers(const target& t);

// Forgets what a failure of an earlier run in this process would have undone: each run
// removes and shortens only its own files.
void start_without_targets();

} // namespace conf
