#include "run.h"

#include "block_export.h"
#include "boot_conf_writer.h"
#include "cli/fail.h"
#include "cli/options.h"
#include "cli/report.h"
#include "compile_again.h"
#include "export_dir.h"
#include "exported_images.h"
#include "list_partition.h"
#include "partition.h"
#include "payload_export.h"
#include "read_map.h"

#include <cerrno>
#include <string>
#include <string_view>
#include <sys/stat.h>
#include <unistd.h>

namespace unconf {

namespace {

const cli::program_usage program{
    "kelvo-unconf",
    "kelvo-unconf <conf-dir> <blk-dev>\n       kelvo-unconf --list [--json] <blk-dev>",
    "Reads the boot partition on <blk-dev>, a block device or an image file, and creates the\n"
    "configuration directory <conf-dir> from it, which kelvo-conf compiles again. With --list,\n"
    "prints the partition's map and what is wrong with it instead, and creates nothing.",
    "boot-export /dev/mmcblk0p1"};

struct options {
    bool list;
    bool json;
    std::vector<const char*> operands;
};

options parse_options(int ac, char** av) {
    bool list = false, json = false;
    const cli::flag flags[] = {
        {"--list", 'l', "print the partition's map and findings; exit 1 on any finding", &list},
        {"--json", 0, "with --list: print them as one JSON document", &json}};
    auto operands = cli::parse_command_line(ac, av, program, flags);
    if (json && !list) cli::usage("--json needs --list", program);
    if (list && operands.size() != 1) cli::usage("--list takes one <blk-dev>", program);
    if (!list && operands.size() != 2) cli::usage("missing options", program);
    return {list, json, std::move(operands)};
}

std::string_view device_id_of(const bootfs::partition_map& m) {
    if (m.device_id.find('\n') != std::string::npos)
        cli::fail("ERROR: device_id contains a line feed\n");
    return m.device_id;
}

// The export holds no more payload bytes than the partition: where a file per entry would
// hold more, entries that share bytes must become links, so the new directory must take them.
void check_links_where_needed(const partition& part, int root, const char* conf_dir,
                              std::uint64_t would_write) {
    if (part.end == no_known_end || would_write <= part.end) return;
    const char* probe = ".boot.conf.link";
    if (linkat(root, "boot.conf", root, probe, 0) == 0) {
        unlinkat(root, probe, 0);
        return;
    }
    fail_no_links(conf_dir, would_write, part.end);
}

// The operands the wrong way round, the partition first, would fail on a <blk-dev> that is the
// directory still to be made: the failure says so, after the system's error as ever.
void refuse_swapped_operands(const char* conf_dir, const char* blk_dev) {
    struct stat st;
    if (stat(blk_dev, &st) == 0 || errno != ENOENT) return;
    if (stat(conf_dir, &st) != 0 || !(S_ISREG(st.st_mode) || S_ISBLK(st.st_mode))) return;
    const std::string detail = std::string("kelvo-unconf: ") + blk_dev + " does not exist, and " +
                               conf_dir +
                               " is a partition: the operands are <conf-dir> <blk-dev>, in that "
                               "order";
    errno = ENOENT;
    cli::fail_sys("can't open block device for reading\n", detail);
}

// Creates the directory and fills it from the map, visiting the block positions in order.
void export_partition(const char* conf_dir, const char* blk_dev, const os::device_wrapper& wrap) {
    refuse_swapped_operands(conf_dir, blk_dev);
    const partition part = open_partition(blk_dev, wrap);
    const bootfs::partition_map m = read_map_for_export(part, blk_dev);

    const os::unique_fd root = make_conf_dir(conf_dir);
    boot_conf_writer boot_conf(root.get());
    const os::unique_fd files = make_subdir(root.get(), "files", "can't mkdir files dir\n");
    const os::unique_fd splash = make_subdir(root.get(), "splash", "can't mkdir splash dir\n");
    const export_dirs dirs{root.get(), files.get(), splash.get()};
    boot_conf.device_id_line(device_id_of(m));
    const std::uint64_t would_write = bytes_without_links(m, part);
    check_links_where_needed(part, root.get(), conf_dir, would_write);

    exported_images images;
    payload_export payloads(part, conf_dir, would_write);
    for (const bootfs::position& p : m.positions) {
        if (!p.whole) fail_unexpected_end();
        if (p.kind == bootfs::position_kind::configuration)
            export_conf_block(p, dirs, boot_conf, images, payloads);
        else if (p.kind == bootfs::position_kind::file_list)
            export_files_block(p, dirs, payloads);
    }
    boot_conf.close();
    warn_what_will_not_compile(m);
}

} // namespace

int run(int ac, char** av) {
    return run(ac, av, {});
}

int run(int ac, char** av, const os::device_wrapper& wrap) {
    cli::start_run();
    const options opt = parse_options(ac, av);
    if (opt.list) return list_partition(opt.operands[0], opt.json, wrap);
    export_partition(opt.operands[0], opt.operands[1], wrap);
    cli::finish_report(program.name);
    return 0;
}

} // namespace unconf
