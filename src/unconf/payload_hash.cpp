/*
 * Computes a payload's digest by streaming its range from the partition's device through SHA-256
 * in chunks, and keeps the hex text in a map keyed by range.
 */
#include "payload_hash.h"

#include <algorithm>
#include <array>
#include <nettle/sha2.h>

namespace unconf {

cli::result<std::optional<std::string>> payload_hashes::of(const bootfs::payload_range& r) {
    auto [at, fresh] = known_.try_emplace(r);
    // The fresh entry holds no digest yet, so a range cut off by the partition's end returns none
    // without a read.
    if (!fresh || bytes_inside(part_, r) != r.length) return at->second;
    sha256_ctx ctx;
    sha256_init(&ctx);
    // One 128 KiB buffer serves all calls, so two threads must not hash at once.
    static std::array<std::uint8_t, 1 << 17> chunk;
    for (std::uint64_t done = 0; done < r.length;) {
        std::size_t n =
            static_cast<std::size_t>(std::min<std::uint64_t>(r.length - done, chunk.size()));
        os::read_result got = part_.device->read_at(chunk.data(), n, r.offset + done);
        if (got.error != 0) return reading_error(got.error);
        if (got.done != n) return unexpected_end(); // the partition shrank while it was read
        sha256_update(&ctx, n, chunk.data());
        done += n;
    }
    std::array<std::uint8_t, SHA256_DIGEST_SIZE> digest;
    sha256_digest(&ctx, digest.size(), digest.data());
    static const char hex[] = "0123456789abcdef";
    std::string text;
    for (std::uint8_t b : digest) {
        // High half first: 0xa5 becomes "a5".
        text += hex[b >> 4];
        text += hex[b & 15];
    }
    at->second = std::move(text);
    return at->second;
}

} // namespace unconf
