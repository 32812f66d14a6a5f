#include "verify.h"

#include "bootfs/partition_map.h"
#include "cli/fail.h"
#include "io_checked.h"
#include "os/metadata.h"

#include <algorithm>
#include <optional>
#include <set>
#include <vector>

namespace conf {

namespace {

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
    verifier(const plan& p, const target& t)
        : p_(p), t_(t), card_(*t.device), update_(t.in_place) {}

    std::uint64_t run() {
        os::metadata_read read = os::read_metadata(card_);
        if (read.error != 0) fail_unread(read.error);
        if (read.bytes.size() < bootfs::data_space_start) note(read.bytes.size());
        std::vector<std::uint8_t>& found = read.bytes;
        found.resize(bootfs::data_space_start);
        for (std::size_t b = 0; b < p_.blocks.size(); ++b)
            if (differs(reinterpret_cast<const char*>(p_.blocks[b].data()),
                        reinterpret_cast<const char*>(found.data() + b * bootfs::block_size),
                        bootfs::block_size, b * bootfs::block_size))
                bad_blocks_.insert(b);
        std::uint64_t compared = bootfs::data_space_start;
        for (const planned_payload& payload : p_.payloads) {
            if (!payload.named) continue;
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
            retract_superblock(card_);
            fail_at(offset);
        }
    }

    // What cannot be read back is not verified either.
    [[noreturn]] void fail_unread(int error) {
        if (!update_) retract_superblock(card_);
        fail_writing(error);
    }

    bool differs(const char* expected, const char* found, std::size_t length, std::uint64_t at) {
        auto [e, f] = std::mismatch(expected, expected + length, found);
        if (e == expected + length) return false;
        note(at + static_cast<std::uint64_t>(e - expected));
        return true;
    }

    // A source that has since become shorter no longer matches what was stored.
    bool payload_matches(const planned_payload& p) {
        os::comparison c =
            os::compare_with_source(card_, p.offset, p.source->fd, p.skipped, p.length,
                                    [this] { stop_if_interrupted(t_, true); });
        if (c.source_error != 0) fail_unread(c.source_error);
        if (c.device_error != 0) fail_unread(c.device_error);
        if (c.same == p.length) return true;
        note(p.offset + c.same);
        return false;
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
            write_checked(card_, zeros, sizeof zeros, bootfs::block_size * std::uint64_t(position));
            flush_data_checked(card_);
        }
    }

    const plan& p_;
    const target& t_;
    os::device& card_;
    const bool update_;
    std::optional<std::uint64_t> first_;
    std::set<std::size_t> bad_blocks_;
    std::set<std::pair<std::uint64_t, std::uint64_t>> bad_payloads_;
};

} // namespace

std::uint64_t verify_partition(const plan& p, const target& t, bool written) {
    // Once the partition is on storage, dropping the cached copy makes the reads below come
    // from the device, where a card that lies about its writes shows it.
    if (written) flush_partition_checked(*t.device, !t.in_place);
    t.device->drop_cache();
    return verifier(p, t).run();
}

} // namespace conf
