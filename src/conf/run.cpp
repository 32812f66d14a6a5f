#include "run.h"

#include "cli/fail.h"
#include "cli/options.h"
#include "cli/report.h"
#include "content_warnings.h"
#include "model.h"
#include "partition_writer.h"
#include "plan.h"
#include "plan_report.h"
#include "target.h"
#include "verify.h"

#include <string>
#include <unistd.h>

namespace conf {

namespace {

const cli::program_usage program{
    "kelvo-conf", "kelvo-conf [--verify] [--strict] [--force] <conf-dir> <blk-dev>",
    "Compiles the configuration directory <conf-dir> into a boot partition on <blk-dev>, a\n"
    "block device or an image file, and prints a map of it.",
    "/boot /dev/mmclbk1p1"};

struct options {
    std::string conf_dir;
    const char* blk_dev;
    bool verify;
    bool strict;
    bool force;
};

options parse_options(int ac, char** av) {
    bool verify = false, strict = false, force = false;
    const cli::flag flags[] = {
        {"--verify", 0, "read the partition back from the device and compare it", &verify},
        {"--strict", 0, "fail, before anything is written, on any warning", &strict},
        {"--force", 0, "overwrite a file system or partition table found on <blk-dev>", &force}};
    const auto operands = cli::parse_command_line(ac, av, program, flags);
    if (operands.size() != 2) cli::usage("mising options", program);
    return {operands[0], operands[1], verify, strict, force};
}

// With --strict a build fails on what would only be a warning; the warnings that come with
// the report otherwise are told before the target is opened.
void enforce_strict(const model& m) {
    warn_unlisted(m, plan_positions(m));
    if (cli::warnings() != 0)
        cli::fail("ERROR: %u warnings, and --strict is given; nothing written\n", cli::warnings());
}

void verify(const plan& p, const target& t) {
    if (t.kind == target_kind::null) {
        cli::report("WARNING: /dev/null keeps nothing; nothing to verify\n");
        return;
    }
    cli::report("Verified %llu bytes\n", static_cast<unsigned long long>(verify_partition(p, t)));
}

} // namespace

int run(int ac, char** av) {
    cli::hold_standard_descriptors();
    cli::ignore_sigpipe(); // before anything is printed, the usage included
    const options opt = parse_options(ac, av);

    model m;
    parse_conf(m, opt.conf_dir, "boot.conf"); // every input error is here
    include_files(m, opt.conf_dir + "/files");
    std::vector<planned_payload> payloads = survey_payloads(m);
    warn_about_contents(m, payloads);
    if (opt.strict) enforce_strict(m);
    const plan p = plan_partition(m, std::move(payloads));  // offsets, blocks, limits
    target t = open_target(m, p, opt.blk_dev, {opt.force}); // refusals before any write
    write_partition(m, p, t, opt.strict);                   // in an order a crash cannot fool
    if (opt.verify) verify(p, t);
    commit_target(t);
    sync();
    cli::finish_report(program.name);
    return 0;
}

} // namespace conf
