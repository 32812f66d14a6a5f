#pragma once

// The partition's target, from its checks to the commit: a block device written in place, an
// image file replaced whole by a new file beside it, or /dev/null. What a run leaves undone
// when it fails is undone as its target goes: the new image file removed, an image file's
// growth shortened back, every lock let go.

#include "bootfs/partition_map.h"
#include "bootfs/payload_range.h"
#include "cli/result.h"
#include "input/model.h"
#include "os/device.h"
#include "os/unique_fd.h"
#include "target/image_growth.h"
#include "target/image_replacement.h"

#include <cstdint>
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
    os::unique_fd fd;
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
    // shows, and where that was a lower layer's until the open for writing copied it up, that
    // lower layer's too.
    os::unique_fd old_file;
    os::unique_fd backing_file;
    os::unique_fd layer_file;
    os::unique_fd lower_layer_file;
    // What the old image file holds, read for the card it was.
    std::unique_ptr<os::device> old_device;
    // Of an image file updated in place: shortened back to the length it had unless the run
    // completes. It goes before the device it shortens.
    image_growth growth;
};

// Opens the target once the configuration has been read and the partition planned, and
// refuses, before any write, a target that is not a block device, an image file or /dev/null;
// an image file under /dev; a target whose storage (a loop device's backing file, also through
// a partition or a second loop device, and the layer file that an overlay's merged path shows)
// is an input, the standard output or error, or locked by another process; that holds another
// tool's signature (unless forced), backs an attached loop device (or has one that does not
// answer in time), is a whole disk with partitions, or is smaller than partition_end, the end
// of the planned data space; an update's target that holds no boot partition; and an image file
// written anew that has other names (unless forced). A block device is opened exclusively, so
// that a mounted one is refused. For an image file written anew a new file is made beside it,
// which the write fills, and what killed runs left there is removed. Every read of the target
// goes through its device, from the first.
cli::result<target> open_target(const model& m, std::uint64_t partition_end, const char* blk_dev,
                                target_options options);

// Opens the target read-only for a look at what it holds, refusing what open_target refuses
// for its kind, and standard output or error that shares its storage; nothing is locked or
// probed, and nothing removed.
cli::result<target> open_target_to_read(const char* blk_dev, const os::device_wrapper& wrap);

// The size of the opened target: a device's, a file's.
cli::result<std::uint64_t> target_size(const target& t);

// Where a signal stops the run: before the image file is replaced, or on a device before
// (written false) or after its first write. The stop says what the target now holds and exits
// with 128 and the signal's number. Nothing where no signal was caught.
cli::result<> check_interruption(const target& t, bool written);

// Brings the partition to storage and closes it; a write error that only surfaces on the way
// to storage is still reported. An image file is then renamed over the old one, and the rename
// brought to storage. Only the target is flushed, never the whole system.
cli::result<> commit_target(target& t);

// Removes what killed runs left beside an image file that an update is about to write.
void remove_leftovers(const target& t);

// Refuses a device that does not begin with a superblock of this format: an update is told
// that it has nothing to update before anything about what else the target holds.
cli::result<> refuse_without_boot_partition(os::device& d, const char* name);

// Whether a partition's superblock is of this format: its magic and version.
bool holds_this_format(const bootfs::partition_map& m);

// "ERROR: <name> holds no boot partition to update; write it whole without --update".
cli::error no_boot_partition(const char* name);

} // namespace conf
