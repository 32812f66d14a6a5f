// kelvo-unconf: turns a boot partition back into a configuration directory.

#include "block_export.h"
#include "boot_conf_writer.h"
#include "bootfs/layout.h"
#include "bootfs/text_field.h"
#include "io_checked.h"
#include "list_partition.h"
#include "os/fail.h"
#include "os/options.h"

#include <array>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

template <typename Record> Record as_record(const std::array<std::uint8_t, 2048>& block) {
    static_assert(sizeof(Record) == bootfs::block_size);
    Record r;
    std::memcpy(&r, block.data(), sizeof r);
    return r;
}

bool has_magic(const std::array<std::uint8_t, 2048>& block, const bootfs::magic_t& magic) {
    return std::memcmp(block.data(), magic.data(), magic.size()) == 0;
}

const os::program_usage program{
    "kelvo-unconf",
    "kelvo-unconf <conf-dir> <blk-dev>\n       kelvo-unconf --list [--json] <blk-dev>",
    "Reads the boot partition on <blk-dev>, a block device or an image file, and creates the\n"
    "configuration directory <conf-dir> from it, which kelvo-conf compiles again. With --list,\n"
    "prints the partition's map and what is wrong with it instead, and creates nothing.",
    "boot-export /dev/mmclbk0p1"};

} // namespace

int main(int ac, char** av) {
    bool list = false, json = false;
    const os::flag flags[] = {
        {"--list", 'l', "print the partition's map and findings; exit 1 on any finding", &list},
        {"--json", 0, "with --list: print them as one JSON document", &json}};
    const auto operands = os::parse_command_line(ac, av, program, flags);
    if (json && !list) os::usage("--json needs --list", program.name, program.example);
    if (list) {
        if (operands.size() != 1)
            os::usage("--list takes one <blk-dev>", program.name, program.example);
        return unconf::list_partition(operands[0], json);
    }
    if (operands.size() != 2) os::usage("mising options", program.name, program.example);
    const char* conf_dir = operands[0];
    const char* blk_dev = operands[1];

    // Opened before the change of directory, so a relative path is the user's.
    int fd = open(blk_dev, O_RDONLY | O_CLOEXEC);
    if (fd < 0) os::fail_sys("can't open block device for reading\n");
    bootfs::bootfs_sb sb;
    unconf::read_checked(fd, &sb, sizeof sb);

    if (mkdir(conf_dir, 0777) != 0) os::fail_sys("can't mkdir conf dir\n");
    if (chdir(conf_dir) != 0) os::fail_sys("can't chdir to conf dir\n");
    unconf::boot_conf_writer boot_conf;
    if (mkdir("files", 0777) != 0) os::fail_sys("can't mkdir files dir\n");
    if (mkdir("splash", 0777) != 0) os::fail_sys("can't mkdir splash dir\n");

    std::string_view device_id = bootfs::read_text_field(sb.device_id);
    if (device_id.find('\n') != std::string_view::npos)
        os::fail("ERROR: device_id contains a line feed\n");
    boot_conf.device_id_line(device_id);

    unconf::exported_images images;
    std::array<std::uint8_t, bootfs::block_size> block;
    for (int p = 1; p <= bootfs::n_positions; ++p) {
        unconf::lseek_checked(fd, static_cast<off_t>(p) * static_cast<off_t>(bootfs::block_size));
        unconf::read_checked(fd, block.data(), block.size());
        if (has_magic(block, bootfs::conf_magic))
            unconf::export_conf_block(as_record<bootfs::bootfs_conf>(block), p - 1, fd, boot_conf,
                                      images);
        else if (has_magic(block, bootfs::files_magic))
            unconf::export_files_block(as_record<bootfs::bootfs_files>(block), fd);
    }
    boot_conf.close();
    close(fd);
    return 0;
}
