#include "verify.h"

#include "bootfs/partition_map.h"
#include "cli/fail.h"
#include "cli/report.h"
#include "io_checked.h"
#include "os/io.h"

#include <algorithm>
#include <array>
#include <cstdio>
#include <fcntl.h>
#include <optional>
#include <set>
#include <string>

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
    verifier(const plan& p, const target& t, const update_plan* u, bool written)
        : p_(p), t_(t), u_(u), written_(written), update_(t.in_place) {}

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
            if (u_ && !u_->stored(payload)) continue;
            if (!payload_matches(payload)) bad_payloads_.insert(payload.range());
            compared += payload.length;
        }
        if (first_ && u_ && written_) put_back_what_differs();
        if (first_) fail_at(*first_);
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

    bool reads_back(const bootfs::position& p) const {
        for (const bootfs::image_entry& i : p.images)
            if (bad_payloads_.count(i.payload)) return false;
        for (const bootfs::file_entry& f : p.files)
            if (bad_payloads_.count(f.payload)) return false;
        return true;
    }

    // Unmarks a position, and puts a block there where one is given, so that a cut leaves it as
    // it was, unmarked, or the block.
    void switch_to(int position, const bootfs::block_bytes& block, bool put_back) {
        static const char zeros[bootfs::block_size] = {};
        const std::uint64_t at = bootfs::block_size * std::uint64_t(position);
        write_checked(t_.fd, zeros, bootfs::magic_size, at);
        flush_data_checked(t_.fd);
        if (!put_back) return;
        if (block == bootfs::block_bytes{}) {
            write_checked(t_.fd, zeros, bootfs::block_size, at);
            flush_data_checked(t_.fd);
            return;
        }
        write_checked(t_.fd, block.data() + bootfs::magic_size,
                      bootfs::block_size - bootfs::magic_size, at + bootfs::magic_size);
        flush_data_checked(t_.fd);
        write_checked(t_.fd, block.data(), bootfs::magic_size, at);
        flush_data_checked(t_.fd);
    }

    // Each position whose block differs, or that names a payload that does, goes back to its
    // old version where the update left that intact (the boot loader boots what it booted
    // before), else loses its magic (the boot loader passes over it, and the next update
    // writes it again). One line tells each, after the first difference.
    [[noreturn]] void put_back_what_differs() {
        std::string told;
        char line[96];
        for (int position = 1; position <= bootfs::n_positions; ++position) {
            const auto b = static_cast<std::size_t>(position);
            bootfs::position now = bootfs::decode_position(position - 1, p_.blocks[b]);
            if (!bad_blocks_.count(b) && reads_back(now)) continue;
            const auto& old = u_->change.put_back[b - 1];
            const bool back = old && reads_back(bootfs::decode_position(position - 1, *old));
            if (back) {
                bootfs::position was = bootfs::decode_position(position - 1, *old);
                if (was.kind != bootfs::position_kind::empty) now.kind = was.kind;
            }
            switch_to(position, back ? *old : bootfs::block_bytes{}, back);
            const bool list = now.kind == bootfs::position_kind::file_list;
            if (back && list)
                std::snprintf(line, sizeof line,
                              "ERROR: file list block %d keeps its old version\n", position - 1);
            else if (back)
                std::snprintf(line, sizeof line, "ERROR: no=%d keeps its old version\n",
                              position - 1);
            else if (list)
                std::snprintf(line, sizeof line, "ERROR: file list block %d is unmarked\n",
                              position - 1);
            else
                std::snprintf(line, sizeof line, "ERROR: no=%d is unmarked\n", position - 1);
            told += line;
        }
        cli::report("ERROR: verification failed at byte %llu of the partition\n",
                    static_cast<unsigned long long>(*first_));
        cli::fail("%s", told.c_str());
    }

    const plan& p_;
    const target& t_;
    const update_plan* u_;
    const bool written_;
    const bool update_;
    std::optional<std::uint64_t> first_;
    std::set<std::size_t> bad_blocks_;
    std::set<bootfs::payload_range> bad_payloads_;
};

} // namespace

namespace {

std::uint64_t verify(const plan& p, const target& t, const update_plan* u, bool written) {
    // Once the partition is on storage, dropping the cached copy makes the reads below come
    // from the device, where a card that lies about its writes shows it.
    if (written) flush_partition_checked(t.fd, !t.in_place);
    posix_fadvise(t.fd, 0, 0, POSIX_FADV_DONTNEED);
    return verifier(p, t, u, written).run();
}

} // namespace

std::uint64_t verify_partition(const plan& p, const target& t, bool written) {
    return verify(p, t, nullptr, written);
}

std::uint64_t verify_update(const update_plan& u, const target& t, bool written) {
    return verify(u.layout, t, &u, written);
}

} // namespace conf
