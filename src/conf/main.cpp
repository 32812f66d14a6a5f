// kelvo-conf: compiles a configuration directory into a complete boot partition.

#include "model.h"
#include "os/fail.h"
#include "os/report.h"
#include "partition_writer.h"
#include "plan.h"
#include "target.h"

#include <unistd.h>

int main(int ac, char** av) {
    if (ac != 3) os::usage("mising options", "kelvo-conf", "/boot /dev/mmclbk1p1");
    const std::string conf_dir = av[1];
    const char* blk_dev = av[2];
    os::ignore_sigpipe();

    conf::model m;
    conf::parse_conf(m, conf_dir, "boot.conf");
    conf::include_files(m, conf_dir + "/files");
    const conf::plan p = conf::plan_data_space(m);

    const conf::target t = conf::open_target(m, p, blk_dev);
    conf::write_partition(m, t);
    conf::close_target(t);
    sync();
    os::finish_report("kelvo-conf");
    return 0;
}
