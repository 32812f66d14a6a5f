/*
 * Decides from plain values whether two files share bytes: storage_of reduces each to a file id or
 * a device number, looking through loop devices and overlay layers, and share_storage compares the
 * results.
 */
#include "os/storage.h"

namespace os {

namespace {

storage regular_storage(const regular_file& f) {
    const layer_file* shown = shown_layer(f);
    return file_storage(shown ? shown->id : f.id);
}

} // namespace

const layer_file* shown_layer(const regular_file& f) {
    for (const std::optional<layer_file>& layer : f.layers)
        if (layer) return &*layer;
    return nullptr;
}

storage storage_of(const file_facts& f) {
    switch (f.what) {
    case file_facts::kind::regular:
        return regular_storage(f.file);
    case file_facts::kind::block:
        if (f.backing) return regular_storage(*f.backing);
        return {false, {}, f.rdev, f.disk};
    case file_facts::kind::other:
        break;
    }
    return {};
}

bool share_storage(const storage& a, const storage& b) {
    if (a.file || b.file) return a.file && b.file && a.id == b.id;
    // Device 0 marks no storage, so two pipes never match.
    if (a.device == 0 || b.device == 0) return false;
    // Partitions 8:1 and 8:2 of disk 8:0 do not overlap, but each overlaps 8:0.
    return a.device == b.device || (a.disk == b.disk && (a.device == a.disk || b.device == b.disk));
}

} // namespace os
