#include "verify.h"

#include "bootfs/partition_map.h"
#include "cli/fail.h"
#include "io_checked.h"
#include "os/io.h"

#include <algorithm>
#include <array>
#include <fcntl.h>
#include <optional>
#include <set>

namespace conf {

namespace {

constexpr std::size_t chunk_size = 1 << 20;

[[noreturn]] void fail_at(std::uint64_t offset) {
    cli::fail("ERROR: verification failed at byte %llu of the partition\n",
              static_cast<unsigned long long>(offset));
}

// Compares what the target holds with the plan. A full write stops at the first difference
// and takes the superblock back, so that a partition that does not read back as written does
// not look valid to the boot loader. An update never takes its superblock back: it looks at
// everything, then takes the magic of each position whose block or payloads differ.
class verifier {
  public:
    verifier(const plan& p, const target& t,
             const std::function<bool(const planned_payload&)>& stored)
        : p_(p), t_(t), stored_(stored), update_(t.in_place) {}

    std::uint64_t run() {
        static metadata_blocks stored;
        auto* found = reinterpret_cast<char*>(stored.data());
        read_back(found, sizeof stored, 0);
        for (std::size_t b = 0; b < stored.size(); ++b)
            if (differs(reinterpret_cast<const char*>(p_.blocks[b].data()),
                        reinterpret_cast<const char*>(stored[b].data()), bootfs::block_size,
                        b * bootfs::block_size))
                bad_blocks_.insert(b);
        std::uint64_t compared = sizeof stored;
        for (const planned_payload& payload : p_.payloads) {
            if (!stored_(payload)) continue;
            if (!payload_matches(payload)) bad_payloads_.insert({payload.offset, payload.length});
            compared += payload.length;
        }
        if (first_) {
            unmark_what_differs();
            fail_at(*first_);
        }
        return compared;
    }

  private:
    // Notes a difference at offset; a full write stops at the first.
    void note(std::uint64_t offset) {
        if (!first_) first_ = offset;
        if (!update_) {
            retract_superblock(t_.fd);
            fail_at(offset);
        }
    }

    // What cannot be read back is not verified either.
    [[noreturn]] void fail_unread(int error) {
        if (!update_) retract_superblock(t_.fd);
        fail_writing(error);
    }

    // Reads length bytes of the target at offset, and returns how many it holds.
    std::size_t read_back(char* buf, std::size_t length, std::uint64_t offset) {
        os::read_result r = os::read_full(t_.fd, buf, length, offset);
        if (r.error != 0) fail_unread(r.error);
        if (r.done < length) note(offset + r.done);
        return r.done;
    }

    bool differs(const char* expected, const char* found, std::size_t length, std::uint64_t at) {
        auto [e, f] = std::mismatch(expected, expected + length, found);
        if (e == expected + length) return false;
        note(at + static_cast<std::uint64_t>(e - expected));
        return true;
    }

    bool payload_matches(const planned_payload& p) {
        static std::array<char, chunk_size> source, stored;
        for (std::uint64_t done = 0; done < p.length;) {
            stop_if_interrupted(t_, true);
            auto n = static_cast<std::size_t>(std::min<std::uint64_t>(p.length - done, chunk_size));
            os::read_result r = os::read_full(p.source->fd, source.data(), n, p.skipped + done);
            if (r.error != 0) fail_unread(r.error);
            std::size_t held = read_back(stored.data(), n, p.offset + done);
            // A source that has since become shorter no longer matches what was stored.
            if (differs(source.data(), stored.data(), std::min(r.done, held), p.offset + done))
                return false;
            if (r.done < n || held < n) {
                if (r.done < held) note(p.offset + done + r.done);
                return false;
            }
            done += n;
        }
        return true;
    }

    // Each position whose block differs, or that names a payload that does, loses its magic:
    // the boot loader passes over it, and the next update writes it again.
    void unmark_what_differs() {
        static const char zeros[bootfs::magic_size] = {};
        for (int position = 1; position <= bootfs::n_positions; ++position) {
            bool bad = bad_blocks_.count(static_cast<std::size_t>(position)) != 0;
            bootfs::position decoded = bootfs::decode_position(
                position - 1, p_.blocks[static_cast<std::size_t>(position)]);
            for (const bootfs::image_entry& i : decoded.images)
                bad = bad || bad_payloads_.count({i.payload.data_off, i.payload.data_len});
            for (const bootfs::file_entry& f : decoded.files)
                bad = bad || bad_payloads_.count({f.payload.data_off, f.payload.data_len});
            if (!bad) continue;
            write_checked(t_.fd, zeros, sizeof zeros, bootfs::block_size * std::uint64_t(position));
            flush_data_checked(t_.fd);
        }
    }

    const plan& p_;
    const target& t_;
    const std::function<bool(const planned_payload&)>& stored_;
    const bool update_;
    std::optional<std::uint64_t> first_;
    std::set<std::size_t> bad_blocks_;
    std::set<std::pair<std::uint64_t, std::uint64_t>> bad_payloads_;
};

} // namespace

std::uint64_t verify_partition(const plan& p, const target& t, bool written,
                               const std::function<bool(const planned_payload&)>& stored) {
    // Once the partition is on storage, dropping the cached copy makes the reads below come
    // from the device, where a card that lies about its writes shows it.
    if (written) flush_partition_checked(t.fd, !t.in_place);
    posix_fadvise(t.fd, 0, 0, POSIX_FADV_DONTNEED);
    return verifier(p, t, stored).run();
}

} // namespace conf
