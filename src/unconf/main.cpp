// kelvo-unconf: turns a boot partition back into a configuration directory.

#include "block_export.h"
#include "boot_conf_writer.h"
#include "bootfs/data_space.h"
#include "bootfs/layout.h"
#include "bootfs/text_field.h"
#include "export_dir.h"
#include "exported_images.h"
#include "list_partition.h"
#include "os/fail.h"
#include "os/options.h"
#include "os/report.h"
#include "partition.h"
#include "payload_export.h"

#include <string_view>

namespace {

const os::program_usage program{
    "kelvo-unconf",
    "kelvo-unconf <conf-dir> <blk-dev>\n       kelvo-unconf --list [--json] <blk-dev>",
    "Reads the boot partition on <blk-dev>, a block device or an image file, and creates the\n"
    "configuration directory <conf-dir> from it, which kelvo-conf compiles again. With --list,\n"
    "prints the partition's map and what is wrong with it instead, and creates nothing.",
    "boot-export /dev/mmclbk0p1"};

// A damaged or half-written partition may still be worth recovering, so a missing magic is
// only said, not refused.
bootfs::bootfs_sb read_superblock(const unconf::partition& part, const char* blk_dev) {
    const bootfs::block_bytes block = unconf::read_block(part, 0);
    if (!bootfs::has_magic(block, bootfs::sb_magic))
        os::report("WARNING: %s has no bootfs magic; exporting anyway\n", blk_dev);
    return bootfs::record_from<bootfs::bootfs_sb>(block);
}

std::string_view device_id_of(const bootfs::bootfs_sb& sb) {
    std::string_view device_id = bootfs::read_text_field(sb.device_id);
    if (device_id.find('\n') != std::string_view::npos)
        os::fail("ERROR: device_id contains a line feed\n");
    return device_id;
}

} // namespace

int main(int ac, char** av) {
    os::hold_standard_descriptors();
    bool list = false, json = false;
    const os::flag flags[] = {
        {"--list", 'l', "print the partition's map and findings; exit 1 on any finding", &list},
        {"--json", 0, "with --list: print them as one JSON document", &json}};
    const auto operands = os::parse_command_line(ac, av, program, flags);
    os::ignore_sigpipe();
    if (json && !list) os::usage("--json needs --list", program.name, program.example);
    if (list) {
        if (operands.size() != 1)
            os::usage("--list takes one <blk-dev>", program.name, program.example);
        return unconf::list_partition(operands[0], json);
    }
    if (operands.size() != 2) os::usage("mising options", program.name, program.example);
    const char* conf_dir = operands[0];
    const char* blk_dev = operands[1];

    const unconf::partition part = unconf::open_partition(blk_dev);
    const bootfs::bootfs_sb sb = read_superblock(part, blk_dev);

    const os::unique_fd root = unconf::make_conf_dir(conf_dir);
    unconf::boot_conf_writer boot_conf(root.get());
    const os::unique_fd files = unconf::make_subdir(root.get(), "files", "can't mkdir files dir\n");
    const os::unique_fd splash =
        unconf::make_subdir(root.get(), "splash", "can't mkdir splash dir\n");
    const unconf::export_dirs dirs{root.get(), files.get(), splash.get()};
    boot_conf.device_id_line(device_id_of(sb));

    unconf::exported_images images;
    unconf::payload_export payloads(part);
    for (int slot = 0; slot < bootfs::n_positions; ++slot) {
        const bootfs::block_bytes block = unconf::read_block(part, bootfs::position_offset(slot));
        if (bootfs::has_magic(block, bootfs::conf_magic))
            unconf::export_conf_block(bootfs::record_from<bootfs::bootfs_conf>(block), slot, dirs,
                                      boot_conf, images, payloads);
        else if (bootfs::has_magic(block, bootfs::files_magic))
            unconf::export_files_block(bootfs::record_from<bootfs::bootfs_files>(block), dirs,
                                       payloads);
    }
    boot_conf.close();
    os::finish_report("kelvo-unconf");
    return 0;
}
