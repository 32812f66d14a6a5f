#include "kernel_version.h"

#include "os/io.h"

#include <algorithm>
#include <string_view>
#include <vector>

namespace unconf {

namespace {

constexpr std::string_view banner = "Linux version ";
// A release string is short; one that runs on is no banner's.
constexpr std::size_t version_max = 64;

bool in_version(char c) {
    return c > ' ' && c < '\x7f';
}

// The version of the first banner that starts before limit, where each has the bytes after it
// that a version takes.
std::optional<std::string> first_version(std::string_view bytes, std::size_t limit) {
    for (std::size_t at = bytes.find(banner); at < limit; at = bytes.find(banner, at + 1)) {
        const std::string_view rest = bytes.substr(at + banner.size(), version_max + 1);
        const auto length = static_cast<std::size_t>(
            std::find_if_not(rest.begin(), rest.end(), in_version) - rest.begin());
        if (length > 0 && length <= version_max) return std::string(rest.substr(0, length));
    }
    return std::nullopt;
}

} // namespace

cli::result<std::optional<std::string>> kernel_versions::of(const bootfs::payload_range& r) {
    auto [at, fresh] = known_.try_emplace(r);
    if (!fresh) return at->second;
    const std::uint64_t inside = bytes_inside(part_, r);
    // A chunk's last bytes begin the next one, so that a banner across two is found whole: each
    // chunk looks at the banners that start before those bytes, the last at all of them.
    constexpr std::size_t chunk_size = 1 << 17;
    constexpr std::size_t tail = banner.size() + version_max + 1;
    std::vector<char> buffer(tail + chunk_size);
    std::size_t kept = 0;
    for (std::uint64_t done = 0; done < inside && !at->second;) {
        const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(inside - done, chunk_size));
        os::read_result got =
            os::read_full(part_.fd.get(), buffer.data() + kept, n, r.offset + done);
        if (got.error != 0) return reading_error(got.error);
        if (got.done != n) return unexpected_end(); // the partition shrank while it was read
        done += n;
        const std::string_view bytes(buffer.data(), kept + n);
        const bool last = done == inside;
        const std::size_t limit = last || bytes.size() < tail ? bytes.size() : bytes.size() - tail;
        at->second = first_version(bytes, limit);
        kept = bytes.size() - limit;
        std::copy(bytes.end() - static_cast<std::ptrdiff_t>(kept), bytes.end(), buffer.begin());
    }
    return at->second;
}

} // namespace unconf
