#include "os/signature.h"

#include <blkid.h>
#include <cerrno>
#include <memory>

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
    if (auto type = value_of(pr, "TYPE"))
        return signature{*type, value_of(pr, "USAGE") == "filesystem", false};
    if (auto pttype = value_of(pr, "PTTYPE")) return signature{*pttype, false, true};
    return {};
}

} // namespace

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
        return {0, signature{"unknown", false, false}};
    }
    default:
        return {errno != 0 ? errno : EIO, {}};
    }
}

} // namespace os
