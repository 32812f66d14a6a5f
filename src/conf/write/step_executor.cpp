#include "write/step_executor.h"

#include "bootfs/layout.h"
#include "cli/interrupt.h"
#include "cli/progress.h"
#include "cli/report.h"
#include "target/io_checked.h"
#include "write/card_copy.h"
#include "write/payload_copy.h"
#include "write/plan_report.h"

#include <memory>
#include <optional>

namespace conf {

namespace {

using bootfs::step_kind;
using bootfs::step_role;
using bootfs::write_step;

class executor {
  public:
    executor(const step_report& r, os::device& dev, const target& t) : r_(r), dev_(dev), t_(t) {}

    cli::result<> run(const std::vector<write_step>& steps) {
        for (const write_step& s : steps) {
            enter(s.role);
            const cli::result<> done = s.kind == step_kind::barrier ? barrier(s) : write(s);
            if (!done) return done;
        }
        enter(step_role::committed);
        end_group();
        // A device now holds the whole partition; an image file is whole once it replaces the
        // old, unless it is the old.
        if (!t_.regular() || t_.in_place) cli::ignore_interruptions();
        report_total(r_.p);
        return {};
    }

  private:
    // The report's sections open as the steps reach them, each once, in role order.
    void enter(step_role role) {
        while (role_ < role) {
            role_ = static_cast<step_role>(static_cast<int>(role_) + 1);
            if (role_ == step_role::payloads) {
                cli::report("Data space:\n\n");
                bar_ = std::make_unique<cli::progress>("kelvo-conf", r_.progress_total);
            } else if (role_ == step_role::positions) {
                end_group();
                report_lines_before(r_.p.payloads.size());
                cli::report("\nBoot configurations:\n\n");
                report_positions(r_.m, r_.p, !r_.strict, r_.update);
            }
        }
    }

    // The payloads listed before this one whose bytes the card holds already.
    void report_lines_before(std::size_t payload) {
        while (next_listed_ < r_.listed.size() && r_.listed[next_listed_] < payload) {
            const std::size_t i = r_.listed[next_listed_++];
            const planned_payload& kept = r_.p.payloads[i];
            report_header(kept);
            report_payload(kept, i < r_.suffix.size() ? r_.suffix[i] : std::string());
        }
    }

    // A group is a payload's copy, the image's length, a switch, or a role's writes: the run
    // may stop before one, and inside one only between the chunks of a copy.
    cli::result<> start_group(const write_step& s) {
        bool same = s.kind == step_kind::bytes && group_kind_ == step_kind::bytes &&
                    s.role == group_role_ && s.position == group_position_;
        if (same) return {};
        end_group();
        // Other tools' magics are zeroed once the partition is whole, which a stop would deny.
        if (s.role != step_role::wiped)
            if (auto stop = check_interruption(t_, written_); !stop) return stop;
        group_kind_ = s.kind;
        group_role_ = s.role;
        group_position_ = s.position;
        // The copies of an update come after its report, which lists every payload.
        if (s.kind == step_kind::payload && s.role == step_role::payloads) {
            report_lines_before(s.payload);
            if (next_listed_ < r_.listed.size() && r_.listed[next_listed_] == s.payload)
                ++next_listed_;
            payload_open_ = &r_.p.payloads[s.payload];
            report_header(*payload_open_);
        }
        return {};
    }

    void end_group() {
        if (payload_open_) {
            bar_->clear();
            report_payload(*payload_open_);
        }
        payload_open_ = nullptr;
        group_kind_ = step_kind::barrier; // none open
    }

    cli::result<> write(const write_step& s) {
        if (auto started = start_group(s); !started) return started;
        cli::result<> done;
        switch (s.kind) {
        case step_kind::bytes:
            if (int error = dev_.write_at(s.bytes.data(), s.bytes.size(), s.offset))
                return writing_error(error);
            superblock_written_ = superblock_written_ || s.role == step_role::superblock;
            break;
        case step_kind::payload:
            done = copy_payload(dev_, t_, r_.p.payloads[s.payload], s, *bar_);
            break;
        case step_kind::card_copy:
            done = copy_within(dev_, t_, s, *bar_);
            break;
        case step_kind::card_check:
            return check_copy(dev_, t_, s);
        case step_kind::length:
            if (!t_.regular()) return {};
            if (int error = dev_.truncate(s.offset)) return writing_error(error);
            break;
        case step_kind::barrier:
            return {};
        }
        written_ = true;
        return done;
    }

    cli::result<> barrier(const write_step& s) {
        if (s.role == step_role::committed) return {}; // the commit flushes, and retracts
        if (s.role == step_role::payloads) {
            end_group();
            report_lines_before(r_.p.payloads.size());
        }
        // The data space is pushed out to storage here: a long wait that the line tells.
        bool long_flush = s.role == step_role::positions;
        if (long_flush) bar_->flushing();
        if (int error = dev_.flush()) {
            if (superblock_written_ && !t_.in_place) retract_superblock();
            return writing_error(error);
        }
        if (long_flush) bar_->clear();
        return {};
    }

    // A full write whose superblock may not have reached storage with the rest must not look
    // complete: zeros over it, as far as the device still takes them.
    void retract_superblock() {
        static const std::uint8_t zeros[bootfs::block_size] = {};
        if (dev_.write_at(zeros, sizeof zeros, 0) == 0) dev_.flush();
    }

    const step_report& r_;
    os::device& dev_;
    const target& t_;
    std::unique_ptr<cli::progress> bar_;
    step_role role_ = step_role::cleared;
    bool written_ = false;
    bool superblock_written_ = false;
    step_kind group_kind_ = step_kind::barrier; // of the group open, or barrier for none
    step_role group_role_ = step_role::cleared;
    std::optional<bootfs::position_no> group_position_;
    const planned_payload* payload_open_ = nullptr;
    std::size_t next_listed_ = 0;
};

} // namespace

cli::result<> carry_out(const std::vector<write_step>& steps, const step_report& r, os::device& dev,
                        const target& t) {
    return executor(r, dev, t).run(steps);
}

cli::result<> carry_out_quietly(const std::vector<write_step>& steps, os::device& dev) {
    for (const write_step& s : steps) {
        const cli::result<> done =
            s.kind == step_kind::barrier ? checked_flush(dev)
            : s.kind == step_kind::bytes
                ? checked_write(dev, s.bytes.data(), s.bytes.size(), s.offset)
                : cli::result<>();
        if (!done) return done;
    }
    return {};
}

} // namespace conf
