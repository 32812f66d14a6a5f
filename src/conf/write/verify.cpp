#include "write/verify.h"

#include "bootfs/partition_map.h"
#include "input/read_error.h"
#include "os/metadata.h"
#include "target/io_checked.h"

#include <algorithm>
#include <array>
#include <cstdio>
#include <optional>
#include <set>
#include <string>

namespace conf {

namespace {

using stored_payload = std::function<bool(const planned_payload&)>;

// Compares what the target holds with the plan. A full write stops at the first difference
// and takes the superblock back. An update's read-back (stored given) looks at everything and
// takes nothing back: what differs is for its put-back to mend.
class verifier {
  public:
    verifier(const plan& p, const target& t, const stored_payload* stored)
        : p_(p), t_(t), card_(*t.device), stored_(stored), update_(stored != nullptr) {}

    cli::result<read_back> run() {
        os::metadata_read read = os::read_metadata(card_);
        if (read.error != 0) return unread(t_.name, read.error);
        if (read.bytes.size() < bootfs::data_space_start)
            if (auto noted = note(read.bytes.size()); !noted) return noted.error();
        std::vector<std::uint8_t>& found = read.bytes;
        found.resize(bootfs::data_space_start);
        auto block_differs = [&](const bootfs::block_bytes& expected, std::uint64_t at) {
            return differs(reinterpret_cast<const char*>(expected.data()),
                           reinterpret_cast<const char*>(found.data() + at), bootfs::block_size,
                           at);
        };
        if (auto differed = block_differs(p_.blocks[0], 0); !differed) return differed.error();
        for (bootfs::position_no no : bootfs::all_positions()) {
            const auto differed = block_differs(bootfs::block_of(p_.blocks, no), no.offset());
            if (!differed) return differed.error();
            if (*differed) found_.bad_positions.insert(no);
        }
        found_.compared = bootfs::data_space_start;
        for (const planned_payload& payload : p_.payloads) {
            if (stored_ && !(*stored_)(payload)) continue;
            const auto matched = payload_matches(payload);
            if (!matched) return matched.error();
            if (!*matched) found_.bad_payloads.insert(payload.range());
            found_.compared += payload.length;
        }
        return found_;
    }

  private:
    // Notes a difference at offset; a full write stops at the first.
    cli::result<> note(std::uint64_t offset) {
        if (!found_.first) found_.first = offset;
        if (update_) return {};
        retract_superblock(card_);
        return verification_error(offset);
    }

    // What cannot be read back is not verified either.
    cli::error unread(const std::string& what, int error) {
        if (!update_) retract_superblock(card_);
        return read_error(what, error);
    }

    cli::result<bool> differs(const char* expected, const char* found, std::size_t length,
                              std::uint64_t at) {
        auto [e, f] = std::mismatch(expected, expected + length, found);
        if (e == expected + length) return false;
        if (auto noted = note(at + static_cast<std::uint64_t>(e - expected)); !noted)
            return noted.error();
        return true;
    }

    // A source that has since become shorter no longer matches what was stored.
    cli::result<bool> payload_matches(const planned_payload& p) {
        std::optional<cli::error> stop;
        os::comparison c =
            os::compare_with_source(card_, p.offset, p.source->fd.get(), p.skipped, p.length, [&] {
                if (auto go_on = check_interruption(t_, true); !go_on)
                    stop = std::move(go_on).error();
                return !stop;
            });
        if (stop) return *stop;
        if (c.source_error != 0) return unread(shown(p.source->path), c.source_error);
        if (c.device_error != 0) return unread(t_.name, c.device_error);
        if (c.same == p.length) return true;
        if (auto noted = note(p.offset + c.same); !noted) return noted.error();
        return false;
    }

    const plan& p_;
    const target& t_;
    os::device& card_;
    const stored_payload* stored_;
    const bool update_;
    read_back found_;
};

cli::result<read_back> verify(const plan& p, const target& t, const stored_payload* stored,
                              bool written) {
    // Once the partition is on storage, dropping the cached copy makes the reads below come
    // from the device, where a card that lies about its writes shows it.
    if (written)
        if (auto synced = checked_sync(*t.device, !t.in_place); !synced) return synced.error();
    t.device->drop_cache();
    return verifier(p, t, stored).run();
}

} // namespace

cli::error verification_error(std::uint64_t offset) {
    return cli::failure("ERROR: verification failed at byte %llu of the partition\n",
                        static_cast<unsigned long long>(offset));
}

cli::result<std::uint64_t> verify_partition(const plan& p, const target& t, bool written) {
    const auto found = verify(p, t, nullptr, written);
    if (!found) return found.error();
    return found->compared;
}

cli::result<read_back> read_back_all(const plan& p, const target& t, bool written,
                                     const stored_payload& stored) {
    return verify(p, t, &stored, written);
}

} // namespace conf
