#pragma once

// Carries out a list of write steps on the device and prints the report as it goes: the data
// space and each payload's line as its copy is done, the configurations before the positions
// are written, the total at the end. A run that fails or is interrupted part way has printed
// what it did up to there.

#include "bootfs/write_steps.h"
#include "cli/result.h"
#include "input/model.h"
#include "os/device.h"
#include "target/target.h"
#include "write/plan.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace conf {

struct step_report {
    const model& m;
    const plan& p;                   // the layout written: payloads, positions, end
    std::vector<std::size_t> listed; // the payloads the report lists, in its order
    std::vector<std::string> suffix; // by payload: what an update did with it, or none
    std::uint64_t progress_total;    // the bytes the progress line counts to
    bool strict; // --strict, with which the files left unlisted were told before
    // An update, whose report is told whole before its first step, and which does not store the
    // files left unlisted.
    bool update;
};

// Each write and flush is checked and a failing one fails the run; the run stops where an
// interruption was caught, between steps that leave the device in a state it can name, and
// between the chunks of a copy. The last barrier of a full write is left to the target's commit.
cli::result<> carry_out(const std::vector<bootfs::write_step>& steps, const step_report& r,
                        os::device& dev, const target& t);

// Carries out a list of writes of bytes and barriers, printing nothing: a put-back after an
// update that reads back wrong. A failing write or flush fails the run.
cli::result<> carry_out_quietly(const std::vector<bootfs::metadata_step>& steps, os::device& dev);

} // namespace conf
