/*
 * Runs the command line from start to exit status. parse_options fixes the mode and the operand
 * count, then unconf_run either lists the partition or exports it. An export opens the partition
 * and reads its map before it creates the directory, then walks the block positions and hands
 * their payloads to a single payload_export. Errors travel upward as cli::result values, and only
 * the outer run prints them.
 */
#include "run.h"

#include "block_export.h"
#include "boot_conf_writer.h"
#include "cli/error.h"
#include "cli/options.h"
#include "cli/report.h"
#include "cli/result.h"
#include "compile_again.h"
#include "export_dir.h"
#include "exported_images.h"
#include "list_partition.h"
#include "partition.h"
#include "payload_export.h"
#include "read_map.h"

#include <cerrno>
#include <optional>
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
    bool list = false;
    bool json = false;
    std::vector<const char*> operands;
};

// Sets the options of the command line; done: the help or the version was all the run had to do.
cli::result<> parse_options(int ac, char** av, options& o, std::optional<int>& done) {
    // The flags hold pointers to the booleans in o, so parsing the command line sets them
    // directly.
    const cli::flag flags[] = {
        {"--list", 'l', "print the partition's map and findings; exit 1 on any finding", &o.list},
        {"--json", 0, "with --list: print them as one JSON document", &o.json}};
    auto line = cli::parse_command_line(ac, av, program, flags);
    if (!line) return std::move(line).error();
    done = line->done;
    if (done) return {};
    // These checks guarantee the operands that unconf_run indexes: one for a listing, two for an
    // export.
    if (o.json && !o.list) return cli::usage_error("--json needs --list", program);
    if (o.list && line->operands.size() != 1)
        return cli::usage_error("--list takes one <blk-dev>", program);
    if (!o.list && line->operands.size() != 2) return cli::usage_error("missing options", program);
    o.operands = std::move(line->operands);
    return {};
}

// The view points into m, which must outlive it. A line feed is refused because the id is written
// as one line of the configuration.
cli::result<std::string_view> device_id_of(const bootfs::partition_map& m) {
    if (m.device_id.find('\n') != std::string::npos)
        return cli::failure("ERROR: device_id contains a line feed\n");
    return std::string_view(m.device_id);
}

// The export holds no more payload bytes than the partition: where a file per entry would
// hold more, entries that share bytes must become links, so the new directory must take them.
cli::result<> check_links_where_needed(const partition& part, int root, const char* conf_dir,
                                       std::uint64_t would_write) {
    // Where the end is unknown there is no bound to keep, as in check_bound. Otherwise, a 64 MiB
    // partition with one 40 MiB range under two file names would need 80 MiB, so links are tested.
    if (part.end == no_known_end || would_write <= part.end) return {};
    const char* probe = ".boot.conf.link";
    // boot.conf must already exist in root, as it is what the probe links to. The probe name is
    // removed at once, so it does not stay in the export.
    if (linkat(root, "boot.conf", root, probe, 0) == 0) {
        unlinkat(root, probe, 0);
        return {};
    }
    return no_links_error(conf_dir, would_write, part.end);
}

// The operands the wrong way round, the partition first, would fail on a <blk-dev> that is the
// directory still to be made: the failure says so, after the system's error as ever.
cli::result<> refuse_swapped_operands(const char* conf_dir, const char* blk_dev) {
    struct stat st;
    // Only a missing <blk-dev> suggests swapped operands; any other failure is left for
    // open_partition to report.
    if (stat(blk_dev, &st) == 0 || errno != ENOENT) return {};
    if (stat(conf_dir, &st) != 0 || !(S_ISREG(st.st_mode) || S_ISBLK(st.st_mode))) return {};
    const std::string detail = std::string("kelvo-unconf: ") + blk_dev + " does not exist, and " +
                               conf_dir +
                               " is a partition: the operands are <conf-dir> <blk-dev>, in that "
                               "order";
    // The calls and string building above may have changed errno, so the error that the message is
    // to show is put back.
    errno = ENOENT;
    return cli::system_failure("can't open block device for reading\n", detail);
}

// Fills the new directory from the map, visiting the block positions in order.
cli::result<> export_positions(const bootfs::partition_map& m, const partition& part,
                               const char* conf_dir, const os::unique_fd& root) {
    // Created before the link probe, which needs a file to link to.
    auto boot_conf = boot_conf_writer::create(root.get());
    if (!boot_conf) return std::move(boot_conf).error();
    const auto files = make_subdir(root.get(), "files", "can't mkdir files dir\n");
    if (!files) return files.error();
    const auto splash = make_subdir(root.get(), "splash", "can't mkdir splash dir\n");
    if (!splash) return splash.error();
    // Holds bare descriptors, so root, files and splash must stay open until the walk is over.
    const export_dirs dirs{root.get(), files->get(), splash->get()};
    const auto device_id = device_id_of(m);
    if (!device_id) return device_id.error();
    if (auto written = boot_conf->device_id_line(*device_id); !written) return written;
    const std::uint64_t would_write = bytes_without_links(m, part);
    if (auto links = check_links_where_needed(part, root.get(), conf_dir, would_write); !links)
        return links;

    exported_images images;
    // One object serves all positions: its record of names and ranges is what lets a later
    // position link to a file made by an earlier one.
    payload_export payloads(part, conf_dir, would_write);
    for (const bootfs::position& p : m.positions) {
        // Checked as the walk arrives, so the positions before a cut-off one have been exported by
        // then.
        if (!p.whole) return unexpected_end();
        // Starts as success, which is what an empty or unrecognised position leaves in place.
        cli::result<> exported;
        if (p.kind == bootfs::position_kind::configuration)
            exported = export_conf_block(p, dirs, *boot_conf, images, payloads);
        else if (p.kind == bootfs::position_kind::file_list)
            exported = export_files_block(p, dirs, payloads);
        if (!exported) return exported;
    }
    return boot_conf->close();
}

// Creates the directory and fills it from the partition's map.
cli::result<> export_partition(const char* conf_dir, const char* blk_dev,
                               const os::device_wrapper& wrap) {
    if (auto refused = refuse_swapped_operands(conf_dir, blk_dev); !refused) return refused;
    const auto part = open_partition(blk_dev, wrap);
    if (!part) return part.error();
    // Read before make_conf_dir, so a partition that can't be read leaves no new directory behind.
    const auto m = read_map_for_export(*part, blk_dev);
    if (!m) return m.error();
    const auto root = make_conf_dir(conf_dir);
    if (!root) return root.error();
    if (auto exported = export_positions(*m, *part, conf_dir, *root); !exported) return exported;
    warn_what_will_not_compile(*m);
    return {};
}

cli::result<int> unconf_run(const options& opt, const os::device_wrapper& wrap) {
    // The first operand is <blk-dev> here, but <conf-dir> in an export.
    if (opt.list) return list_partition(opt.operands[0], opt.json, wrap);
    if (auto exported = export_partition(opt.operands[0], opt.operands[1], wrap); !exported)
        return std::move(exported).error();
    cli::finish_report(program.name);
    return 0;
}

} // namespace

int run(int ac, char** av) {
    // With an empty wrapper, open_partition keeps the plain system device.
    return run(ac, av, {});
}

// The one place that prints a failure; every failure of the exporter exits 1.
int run(int ac, char** av, const os::device_wrapper& wrap) {
    options opt;
    std::optional<int> done;
    cli::result<> ready = cli::start_run();
    // Skipped when start_run failed, so that its error is the one reported.
    if (ready) ready = parse_options(ac, av, opt, done);
    if (ready && done) return *done;
    const cli::result<int> status =
        ready ? unconf_run(opt, wrap) : cli::result<int>(std::move(ready).error());
    if (status) return *status;
    cli::print_error(status.error());
    // An error that carries status 0 still exits 1, so a failure never looks like success.
    return status.error().status != 0 ? status.error().status : 1;
}

} // namespace unconf
