#include "run.h"

#include "cli/fail.h"
#include "cli/options.h"
#include "cli/report.h"
#include "input/content_warnings.h"
#include "input/model.h"
#include "os/device.h"
#include "target/identity.h"
#include "target/target.h"
#include "update/card.h"
#include "update/card_check.h"
#include "update/card_update.h"
#include "write/depfile.h"
#include "write/plan.h"
#include "write/plan_report.h"
#include "write/step_lists.h"
#include "write/verify.h"

#include <functional>
#include <optional>
#include <string>

namespace conf {

namespace {

const cli::program_usage program{
    "kelvo-conf",
    "kelvo-conf [--verify] [--strict] [--force] [--update] [--device-id ID] [--depfile FILE] "
    "<conf-dir> <blk-dev>\n"
    "       kelvo-conf --check [--device-id ID] <conf-dir> <blk-dev>",
    "Compiles the configuration directory <conf-dir> into a boot partition on <blk-dev>, a\n"
    "block device or an image file, and prints a map of it. With --update, rewrites only what\n"
    "changed, keeping every configuration bootable; with --check, tells whether it would.",
    "/boot /dev/mmcblk1p1"};

struct options {
    std::string conf_dir;
    const char* blk_dev;
    bool verify;
    bool strict;
    bool force;
    bool update;
    bool check;
    os::device_wrapper wrap;
    const char* depfile;
    const char* device_id;
};

options parse_options(int ac, char** av, const os::device_wrapper& wrap) {
    options o{};
    o.wrap = wrap;
    const cli::flag flags[] = {
        {"--verify", 0, "read the partition back from the device and compare it", &o.verify},
        {"--strict", 0, "fail, before anything is written, on any warning", &o.strict},
        {"--force", 0, "overwrite a file system or partition table found on <blk-dev>", &o.force},
        {"--update", 0,
         "rewrite in place only what changed; every configuration stays bootable;\n"
         "                     exit 3: the configuration does not fit the card in place",
         &o.update},
        {"--check", 0,
         "write nothing; exit 0: up to date, 1: --update would write, 2: an error,\n"
         "                     3: the configuration does not fit the card in place",
         &o.check, nullptr, nullptr, 2},
        {"--device-id", 0, "write ID as the card's device_id, over the one of boot.conf", nullptr,
         &o.device_id, "ID"},
        {"--depfile", 0, "write a Make rule: <blk-dev> and every file the run read", nullptr,
         &o.depfile, "FILE"}};
    const auto operands = cli::parse_command_line(ac, av, program, flags);
    if (o.update && o.check) cli::usage("--update and --check exclude each other", program);
    if (o.depfile && o.check) cli::usage("--depfile and --check exclude each other", program);
    if (operands.size() != 2) cli::usage("missing options", program);
    o.conf_dir = operands[0];
    o.blk_dev = operands[1];
    return o;
}

// With --strict a build fails on what would only be a warning; the warnings that come with
// the report otherwise are told before the target is opened.
void enforce_strict(const model& m, bool update) {
    warn_unlisted(m, plan_positions(m), update);
    unsigned n = cli::warnings();
    if (n != 0)
        cli::fail("ERROR: %u warning%s, and --strict is given; nothing written\n", n,
                  n == 1 ? "" : "s");
}

void verify(const target& t, const std::function<std::uint64_t()>& compared) {
    if (t.kind == target_kind::null) {
        cli::report("WARNING: /dev/null keeps nothing; nothing to verify\n");
        return;
    }
    cli::report("Verified %llu bytes\n", static_cast<unsigned long long>(compared()));
}

// The whole partition, written anew.
void write_whole(const options& opt, const model& m, std::vector<planned_payload> payloads) {
    const plan p = plan_partition(m, std::move(payloads)); // offsets, blocks, limits
    target t = open_target(m, p, opt.blk_dev, {opt.force, false, opt.wrap}); // refusals first
    warn_other_board(m, t);
    write_partition(m, p, *t.device, t, opt.strict); // in an order a crash cannot fool
    if (opt.verify) verify(t, [&] { return verify_partition(p, t, true); });
    commit_target(t);
}

// Only what changed, written where nothing the card names lies.
void update_in_place(const options& opt, const model& m, std::vector<planned_payload> payloads) {
    plan whole = plan_partition(m, std::move(payloads)); // a full write's checks hold too
    target t = open_target(m, whole, opt.blk_dev, {opt.force, true, opt.wrap});
    const card c = read_card(t);
    refuse_other_board(c, m, t, opt.force);
    const card_contents contents(t);
    const update_plan u = plan_update(m, std::move(whole), c, contents, t);
    if (u.nothing_to_write()) {
        report_up_to_date(m, u, opt.strict);
        cli::report("%s is up to date; nothing written\n", opt.blk_dev);
        if (opt.verify) verify(t, [&] { return verify_update(u, t, false); });
        return;
    }
    remove_leftovers(t);
    write_update(m, u, c, *t.device, t, opt.strict);
    if (opt.verify) verify(t, [&] { return verify_update(u, t, true); });
    commit_target(t);
}

// What --update would change, written nowhere. Its errors exit 2, so that a script tells a
// card that differs (1) from a check that failed.
int check_card(const options& opt, const model& m, std::vector<planned_payload> payloads) {
    target t = open_target_to_read(opt.blk_dev, opt.wrap);
    const card c = read_card(t);
    const card_contents contents(t);
    const update_plan u = plan_update(m, plan_partition(m, std::move(payloads)), c, contents, t);
    return report_differences(u, opt.blk_dev, other_board_of(c.map.device_id, m));
}

} // namespace

int run(int ac, char** av) {
    return run(ac, av, {});
}

int run(int ac, char** av, const os::device_wrapper& wrap) {
    cli::start_run();
    start_without_targets();
    const options opt = parse_options(ac, av, wrap);
    if (opt.check) cli::set_failure_status(2);
    // A configuration that does not fit the card in place: a caller may try fewer kernels.
    if (opt.check || opt.update) cli::set_no_fit_status(3);

    model m;
    parse_conf(m, opt.conf_dir, "boot.conf"); // every input error is here
    if (opt.device_id) set_device_id(m, opt.device_id);
    include_files(m, opt.conf_dir + "/files");
    std::vector<planned_payload> payloads = survey_payloads(m);
    warn_about_contents(m, payloads);
    if (opt.check) {
        int status = check_card(opt, m, std::move(payloads));
        return cli::finish_report(program.name) ? status : 2;
    }
    if (opt.strict) enforce_strict(m, opt.update);
    std::optional<depfile_rule> rule;
    if (opt.depfile) {
        rule = depfile_rule_of(m, opt.conf_dir, opt.blk_dev);
        refuse_depfile(opt.depfile, *rule, m);
    }
    if (opt.update)
        update_in_place(opt, m, std::move(payloads));
    else
        write_whole(opt, m, std::move(payloads));
    if (rule) write_depfile(opt.depfile, *rule);
    cli::finish_report(program.name);
    return 0;
}

} // namespace conf
