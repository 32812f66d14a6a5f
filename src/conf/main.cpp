// kelvo-conf: compiles a configuration directory into a complete boot partition.

#include "model.h"
#include "os/fail.h"
#include "os/options.h"
#include "os/report.h"
#include "partition_writer.h"
#include "plan.h"
#include "target.h"
#include "verify.h"

#include <unistd.h>

namespace {

const os::program_usage program{
    "kelvo-conf", "kelvo-conf [--verify] <conf-dir> <blk-dev>",
    "Compiles the configuration directory <conf-dir> into a boot partition on <blk-dev>, a\n"
    "block device or an image file, and prints a map of it.",
    "/boot /dev/mmclbk1p1"};

} // namespace

int main(int ac, char** av) {
    os::hold_standard_descriptors();
    bool verify = false;
    const os::flag flags[] = {
        {"--verify", 0, "read the partition back from the device and compare it", &verify}};
    const auto operands = os::parse_command_line(ac, av, program, flags);
    if (operands.size() != 2) os::usage("mising options", program.name, program.example);
    const std::string conf_dir = operands[0];
    const char* blk_dev = operands[1];
    os::ignore_sigpipe();

    conf::model m;
    conf::parse_conf(m, conf_dir, "boot.conf");
    conf::include_files(m, conf_dir + "/files");
    const conf::plan p = conf::plan_data_space(m);

    const conf::target t = conf::open_target(m, p, blk_dev);
    const conf::metadata_blocks written = conf::write_partition(m, p, t);
    if (verify)
        os::report("Verified %llu bytes\n",
                   static_cast<unsigned long long>(conf::verify_partition(m, t, written)));
    conf::close_target(t);
    sync();
    os::finish_report("kelvo-conf");
    return 0;
}
