// kelvo-conf: compiles a configuration directory into a complete boot partition.

#include "os/fail.h"
#include "data_space_limit.h"
#include "model.h"
#include "partition_writer.h"
#include "target.h"

#include <cstdio>
#include <unistd.h>

int main(int ac, char** av) {
    if (ac != 3)
        os::usage("mising options", "kelvo-conf", "/boot /dev/mmclbk1p1");
    const std::string conf_dir = av[1];
    const char* blk_dev = av[2];

    conf::model m;
    conf::parse_conf(m, conf_dir, "boot.conf");
    conf::include_files(m, conf::cut(conf_dir + "/files", conf::path_max));
    conf::check_data_space_limit(m);

    int fd = conf::open_target(m, blk_dev);
    conf::write_superblock(m, fd);
    std::printf("Data space:\n\n");
    std::uint64_t off_c = conf::write_data_space(m, fd);
    std::printf("\nBoot configurations:\n\n");
    conf::write_block_positions(m, fd);
    std::printf("Total filesystem size %zu KiB\n\n", static_cast<std::size_t>(off_c / 1024));
    conf::close_target(fd);
    sync();
    return 0;
}
