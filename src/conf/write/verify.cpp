#include "write/verify.h"

#include "bootfs/partition_map.h"
#include "cli/fail.h"
#include "cli/report.h"
#include "os/metadata.h"
#include "target/io_checked.h"
#include "write/step_executor.h"

#include <algorithm>
#include <array>
#include <cstdio>
#include <optional>
#include <set>
#include <string>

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
    verifier(const plan& p, const target& t, const update_plan* u, bool written)
        : p_(p), t_(t), card_(*t.device), u_(u), written_(written), update_(t.in_place) {}

    std::uint64_t run() {
        os::metadata_read read = os::read_metadata(card_);
        if (read.error != 0) fail_unread(t_.name, read.error);
        if (read.bytes.size() < bootfs::data_space_start) note(read.bytes.size());
        std::vector<std::uint8_t>& found = read.bytes;
        found.resize(bootfs::data_space_start);
        auto block_differs = [&](const bootfs::block_bytes& expected, std::uint64_t at) {
            return differs(reinterpret_cast<const char*>(expected.data()),
                           reinterpret_cast<const char*>(found.data() + at), bootfs::block_size,
                           at);
        };
        block_differs(p_.blocks[0], 0);
        for (bootfs::position_no no : bootfs::all_positions())
            if (block_differs(bootfs::block_of(p_.blocks, no), no.offset()))
                bad_positions_.insert(no);
        std::uint64_t compared = bootfs::data_space_start;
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
            retract_superblock(card_);
            fail_at(offset);
        }
    }

    // What cannot be read back is not verified either.
    [[noreturn]] void fail_unread(const std::string& what, int error) {
        if (!update_) retract_superblock(card_);
        fail_reading(what, error);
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
            os::compare_with_source(card_, p.offset, p.source->fd.get(), p.skipped, p.length,
                                    [this] { stop_if_interrupted(t_, true); });
        if (c.source_error != 0) fail_unread(shown(p.source->path), c.source_error);
        if (c.device_error != 0) fail_unread(t_.name, c.device_error);
        if (c.same == p.length) return true;
        note(p.offset + c.same);
        return false;
    }

    bool reads_back(const bootfs::position& p) const {
        for (const bootfs::image_entry& i : p.images)
            if (bad_payloads_.count(i.payload)) return false;
        for (const bootfs::file_entry& f : p.files)
            if (bad_payloads_.count(f.payload)) return false;
        return true;
    }

    // Each position whose block differs, or that names a payload that does, goes back to its
    // old version where the update left that intact (the boot loader boots what it booted
    // before), else loses its magic (the boot loader passes over it, and the next update
    // writes it again), as the library orders it. One line tells each, after the first
    // difference.
    [[noreturn]] void put_back_what_differs() {
        std::vector<bootfs::position_no> wrong;
        for (bootfs::position_no no : bootfs::all_positions()) {
            const bootfs::position now =
                bootfs::decode_position(no, bootfs::block_of(p_.blocks, no));
            if (bad_positions_.count(no) || !reads_back(now)) wrong.push_back(no);
        }
        const std::vector<bootfs::payload_range> bad(bad_payloads_.begin(), bad_payloads_.end());
        std::vector<bootfs::put_back> told;
        carry_out_quietly(bootfs::put_back_steps(u_->change, wrong, bad, &told), card_);
        std::string lines;
        char line[96];
        for (const bootfs::put_back& b : told) {
            const bootfs::position now =
                bootfs::decode_position(b.position, bootfs::block_of(p_.blocks, b.position));
            const auto& old = u_->change.put_back[b.position.index()];
            bootfs::position_kind kind = now.kind;
            if (b.restored) {
                const bootfs::position was = bootfs::decode_position(b.position, *old);
                if (was.kind != bootfs::position_kind::empty) kind = was.kind;
            }
            const bool list = kind == bootfs::position_kind::file_list;
            const int slot = b.position.slot();
            if (b.restored && list)
                std::snprintf(line, sizeof line,
                              "ERROR: file list block %d keeps its old version\n", slot);
            else if (b.restored)
                std::snprintf(line, sizeof line, "ERROR: no=%d keeps its old version\n", slot);
            else if (list)
                std::snprintf(line, sizeof line, "ERROR: file list block %d is unmarked\n", slot);
            else
                std::snprintf(line, sizeof line, "ERROR: no=%d is unmarked\n", slot);
            lines += line;
        }
        cli::report("ERROR: verification failed at byte %llu of the partition\n",
                    static_cast<unsigned long long>(*first_));
        cli::fail("%s", lines.c_str());
    }

    const plan& p_;
    const target& t_;
    os::device& card_;
    const update_plan* u_;
    const bool written_;
    const bool update_;
    std::optional<std::uint64_t> first_;
    std::set<bootfs::position_no> bad_positions_;
    std::set<bootfs::payload_range> bad_payloads_;
};

} // namespace

namespace {

std::uint64_t verify(const plan& p, const target& t, const update_plan* u, bool written) {
    // Once the partition is on storage, dropping the cached copy makes the reads below come
    // from the device, where a card that lies about its writes shows it.
    if (written) flush_partition_checked(*t.device, !t.in_place);
    t.device->drop_cache();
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
