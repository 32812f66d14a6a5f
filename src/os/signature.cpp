/*
 * Runs two kinds of libblkid probe on an open descriptor, each with a probe object of its own that
 * is freed on return. probe_signature asks what the target holds and settles on one answer,
 * stepping through the single results where the safe probe finds them ambivalent.
 * find_signature_magics asks where the signatures lie: it finds one, hides its bytes and probes
 * again. Each sets the flags for the values it looks up later, as libblkid keeps only the
 * requested ones.
 */
#include "os/signature.h"

#include <blkid.h>
#include <cerrno>
#include <memory>
#include <string>
#include <utility>

namespace os {

namespace {

struct probe_deleter {
    void operator()(blkid_probe pr) const { blkid_free_probe(pr); }
};

std::optional<std::string> value_of(blkid_probe pr, const char* name) {
    const char* data = nullptr;
    std::size_t len = 0;
    if (blkid_probe_lookup_value(pr, name, &data, &len) != 0 || data == nullptr) return {};
    // libblkid counts the terminating zero in len.
    return std::string(data);
}

std::optional<signature> read_signature(blkid_probe pr) {
    // TYPE is asked first, so a superblock is named before a partition table where both values are
    // present.
    if (auto type = value_of(pr, "TYPE"))
        return signature{*type, value_of(pr, "USAGE") == "filesystem", false};
    if (auto pttype = value_of(pr, "PTTYPE")) return signature{*pttype, false, true};
    return {};
}

std::optional<std::uint64_t> number_of(blkid_probe pr, const char* name) {
    auto text = value_of(pr, name);
    // stoull would throw on an empty text and accept a sign or leading blanks, so anything but
    // plain digits is refused first.
    if (!text || text->empty() || text->find_first_not_of("0123456789") != std::string::npos)
        return {};
    return std::stoull(*text);
}

// The magic of the signature just found: a superblock's, or a partition table's.
std::optional<magic_place> magic_of(blkid_probe pr) {
    for (const auto& [offset, bytes] :
         {std::pair{"SBMAGIC_OFFSET", "SBMAGIC"}, std::pair{"PTMAGIC_OFFSET", "PTMAGIC"}}) {
        const char* data = nullptr;
        std::size_t len = 0;
        auto at = number_of(pr, offset);
        if (at && blkid_probe_lookup_value(pr, bytes, &data, &len) == 0 && len > 0)
            return magic_place{*at, len};
    }
    return {};
}

} // namespace

magics_result find_signature_magics(int fd) {
    std::unique_ptr<blkid_struct_probe, probe_deleter> pr{blkid_new_probe()};
    if (!pr) return {ENOMEM, {}};
    if (blkid_probe_set_device(pr.get(), fd, 0, 0) != 0) return {errno != 0 ? errno : EIO, {}};
    blkid_probe_enable_superblocks(pr.get(), 1);
    // Superblocks with a wrong checksum are reported too, because their magic is still on the
    // target.
    blkid_probe_set_superblocks_flags(pr.get(), BLKID_SUBLKS_MAGIC | BLKID_SUBLKS_BADCSUM);
    blkid_probe_enable_partitions(pr.get(), 1);
    blkid_probe_set_partitions_flags(pr.get(), BLKID_PARTS_MAGIC | BLKID_PARTS_FORCE_GPT);
    magics_result r;
    // Each hidden magic uncovers at most the next one; a probe that finds one again has shown
    // all it can.
    for (int probes = 0; probes < 64; ++probes) {
        errno = 0;
        const int status = blkid_do_probe(pr.get());
        if (status == 1) break;
        if (status != 0) return {errno != 0 ? errno : EIO, {}};
        const auto m = magic_of(pr.get());
        // Without a place there is nothing to hide; not stepping back lets the next probe move on
        // past this result.
        if (!m) continue;
        for (const magic_place& seen : r.found)
            if (seen.offset == m->offset) return r;
        r.found.push_back(*m);
        // Hiding zeroes the range in libblkid's buffers only, not on the target. Stepping back
        // then runs the same prober again, which can find a second copy of its kind; otherwise the
        // next call would go on to the following prober.
        if (blkid_probe_hide_range(pr.get(), m->offset, m->length) != 0 ||
            blkid_probe_step_back(pr.get()) != 0)
            break;
    }
    return r;
}

probe_result probe_signature(int fd) {
    std::unique_ptr<blkid_struct_probe, probe_deleter> pr{blkid_new_probe()};
    if (!pr) return {ENOMEM, {}};
    if (blkid_probe_set_device(pr.get(), fd, 0, 0) != 0) return {errno != 0 ? errno : EIO, {}};
    blkid_probe_enable_superblocks(pr.get(), 1);
    blkid_probe_set_superblocks_flags(pr.get(), BLKID_SUBLKS_TYPE | BLKID_SUBLKS_USAGE);
    blkid_probe_enable_partitions(pr.get(), 1);
    errno = 0;
    switch (blkid_do_safeprobe(pr.get())) {
    case 0:
        return {0, read_signature(pr.get())};
    case 1:
        return {};
    case -2: {
        // Ambivalent: each signature is read in turn; the first one is named.
        blkid_reset_probe(pr.get());
        while (blkid_do_probe(pr.get()) == 0)
            if (auto found = read_signature(pr.get())) return {0, found};
        // Something was found, though no single result could be named, so the caller must not be
        // told that the target is empty.
        return {0, signature{"unknown", false, false}};
    }
    default:
        return {errno != 0 ? errno : EIO, {}};
    }
}

} // namespace os
