#include "run.h"

#include "cli/fail.h"
#include "cli/options.h"
#include "cli/report.h"
#include "model.h"
#include "partition_writer.h"
#include "plan.h"
#include "target.h"
#include "verify.h"

#include <string>
#include <unistd.h>

namespace conf {

namespace {

const cli::program_usage program{
    "kelvo-conf", "kelvo-conf [--verify] <conf-dir> <blk-dev>",
    "Compiles the configuration directory <conf-dir> into a boot partition on <blk-dev>, a\n"
    "block device or an image file, and prints a map of it.",
    "/boot /dev/mmclbk1p1"};

struct options {
    std::string conf_dir;
    const char* blk_dev;
    bool verify;
};

options parse_options(int ac, char** av) {
    bool verify = false;
    const cli::flag flags[] = {
        {"--verify", 0, "read the partition back from the device and compare it", &verify}};
    const auto operands = cli::parse_command_line(ac, av, program, flags);
    if (operands.size() != 2) cli::usage("mising options", program);
    return {operands[0], operands[1], verify};
}

} // namespace

int run(int ac, char** av) {
    cli::hold_standard_descriptors();
    cli::ignore_sigpipe(); // before anything is printed, the usage included
    const options opt = parse_options(ac, av);

    model m;
    parse_conf(m, opt.conf_dir, "boot.conf"); // every input error is here
    include_files(m, opt.conf_dir + "/files");
    const plan p = plan_partition(m);                // offsets, blocks, limits, total size
    const target t = open_target(m, p, opt.blk_dev); // refusals before any write
    write_partition(m, p, t);                        // in an order a crash cannot fool
    if (opt.verify)
        cli::report("Verified %llu bytes\n",
                    static_cast<unsigned long long>(verify_partition(p, t)));
    close_target(t);
    sync();
    cli::finish_report(program.name);
    return 0;
}

} // namespace conf
