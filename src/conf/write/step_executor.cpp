#include "write/step_executor.h"

#include "cli/interrupt.h"
#include "cli/progress.h"
#include "cli/report.h"
#include "target/io_checked.h"
#include "write/card_copy.h"
#include "write/payload_copy.h"
#include "write/plan_report.h"

#include <memory>
#include <optional>
#include <variant>

namespace conf {

namespace {

using bootfs::write_part;

class executor {
  public:
    executor(const step_report& r, os::device& dev, const target& t) : r_(r), dev_(dev), t_(t) {}

    cli::result<> run(const std::vector<bootfs::write_step>& steps) {
        // An update's report tells the whole new layout, and what it did with each payload,
        // before its first step.
        if (r_.update) tell_configurations();
        for (const bootfs::write_step& s : steps) {
            const cli::result<> done =
                std::visit([this](const auto& step) { return carry_out(step); }, s);
            if (!done) return done;
        }
        tell_configurations();
        end_group();
        // A device now holds the whole partition; an image file is whole once it replaces the
        // old, unless it is the old.
        if (!t_.regular() || t_.in_place) cli::ignore_interruptions();
        report_total(r_.p);
        return {};
    }

  private:
    // A full write's report opens its sections as the steps reach them: the data space at the
    // first step past the old metadata's zeros, the configurations as the positions are written.
    void tell_data_space() {
        if (bar_) return;
        cli::report("Data space:\n\n");
        bar_ = std::make_unique<cli::progress>("kelvo-conf", r_.progress_total);
    }

    void tell_configurations() {
        if (configurations_told_) return;
        tell_data_space();
        end_group();
        report_lines_before(r_.p.payloads.size());
        cli::report("\nBoot configurations:\n\n");
        report_positions(r_.m, r_.p, !r_.strict, r_.update);
        configurations_told_ = true;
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

    // A group is a payload's copy, the image's length, a card copy or its check, or the writes
    // of one part (with the barriers among them): the run may stop before one, and inside one
    // only between the chunks of a copy. part: of a write of bytes.
    cli::result<> start_group(const bootfs::write_of* part = nullptr) {
        if (part && open_part_ == *part) return {};
        end_group();
        // Other tools' magics are zeroed once the partition is whole, which a stop would deny.
        if (!(part && *part == bootfs::write_of{write_part::wiped}))
            if (auto stop = check_interruption(t_, written_); !stop) return stop;
        if (part) open_part_ = *part;
        return {};
    }

    void end_group() {
        if (payload_open_) {
            bar_->clear();
            report_payload(*payload_open_);
        }
        payload_open_ = nullptr;
        open_part_.reset();
    }

    cli::result<> carry_out(const bootfs::bytes_write& w) {
        if (!w.is(write_part::cleared)) tell_data_space();
        if (w.is(write_part::positions)) tell_configurations();
        if (auto started = start_group(&w.of); !started) return started;
        if (auto done = checked_write(dev_, w.bytes.data(), w.bytes.size(), w.offset); !done)
            return done;
        superblock_written_ = superblock_written_ || w.is(write_part::superblock);
        written_ = true;
        return {};
    }

    cli::result<> carry_out(const bootfs::payload_write& w) {
        tell_data_space();
        if (auto started = start_group(); !started) return started;
        // Until the configurations are told, each copy tells its payload's lines.
        if (!configurations_told_) {
            report_lines_before(w.payload);
            if (next_listed_ < r_.listed.size() && r_.listed[next_listed_] == w.payload)
                ++next_listed_;
            payload_open_ = &r_.p.payloads[w.payload];
            report_header(*payload_open_);
        }
        const cli::result<> done = copy_payload(dev_, t_, r_.p.payloads[w.payload], w, *bar_);
        written_ = true;
        return done;
    }

    cli::result<> carry_out(const bootfs::card_copy& c) {
        tell_data_space();
        if (auto started = start_group(); !started) return started;
        const cli::result<> done = copy_within(dev_, t_, c, *bar_);
        written_ = true;
        return done;
    }

    cli::result<> carry_out(const bootfs::card_check& c) {
        tell_data_space();
        if (auto started = start_group(); !started) return started;
        return check_copy(dev_, t_, c);
    }

    cli::result<> carry_out(const bootfs::image_length& l) {
        tell_data_space();
        if (auto started = start_group(); !started) return started;
        if (!t_.regular()) return {};
        if (int error = dev_.truncate(l.length)) return writing_error(error);
        written_ = true;
        return {};
    }

    cli::result<> carry_out(const bootfs::barrier& b) {
        if (b.commit) return {}; // the commit flushes, and retracts
        // Once the positions are written, the data space is pushed out to storage: a long wait
        // that the line tells.
        const bool long_flush = open_part_ == bootfs::write_of{write_part::positions};
        if (long_flush) bar_->flushing();
        if (int error = dev_.flush()) {
            if (superblock_written_ && !t_.in_place) retract_superblock(dev_);
            return writing_error(error);
        }
        if (long_flush) bar_->clear();
        return {};
    }

    const step_report& r_;
    os::device& dev_;
    const target& t_;
    std::unique_ptr<cli::progress> bar_; // from the data space's heading on
    bool configurations_told_ = false;
    bool written_ = false;
    bool superblock_written_ = false;
    std::optional<bootfs::write_of> open_part_; // of the writes of bytes of the group open
    const planned_payload* payload_open_ = nullptr;
    std::size_t next_listed_ = 0;
};

} // namespace

cli::result<> carry_out(const std::vector<bootfs::write_step>& steps, const step_report& r,
                        os::device& dev, const target& t) {
    return executor(r, dev, t).run(steps);
}

cli::result<> carry_out_quietly(const std::vector<bootfs::metadata_step>& steps, os::device& dev) {
    for (const bootfs::metadata_step& s : steps) {
        const auto* w = std::get_if<bootfs::bytes_write>(&s);
        const cli::result<> done =
            w ? checked_write(dev, w->bytes.data(), w->bytes.size(), w->offset)
              : checked_flush(dev);
        if (!done) return done;
    }
    return {};
}

} // namespace conf
