#include "run.h"

#include "cli/error.h"
#include "cli/interrupt.h"
#include "cli/options.h"
#include "cli/report.h"
#include "cli/result.h"
#include "input/content_warnings.h"
#include "input/model.h"
#include "os/device.h"
#include "target/identity.h"
#include "target/target.h"
#include "update/card.h"
#include "update/card_check.h"
#include "update/card_update.h"
#include "update/update_job.h"
#include "update/update_verify.h"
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

// The status of a failure in this form of the run: --check tells an error (2) from a card that
// differs (1), and it and --update a configuration that does not fit the card in place (3),
// so that a caller may try fewer kernels.
int exit_status(const cli::error& e, const options& o) {
    if (e.status != 0) return e.status;
    if (e.kind == cli::error_kind::no_fit && (o.check || o.update)) return 3;
    return o.check ? 2 : 1;
}

// Sets the options of the command line; done: the help or the version was all the run had to do.
cli::result<> parse_options(int ac, char** av, options& o, std::optional<int>& done) {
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
    auto line = cli::parse_command_line(ac, av, program, flags);
    if (!line) return std::move(line).error();
    done = line->done;
    if (done) return {};
    if (o.update && o.check)
        return cli::usage_error("--update and --check exclude each other", program);
    if (o.depfile && o.check)
        return cli::usage_error("--depfile and --check exclude each other", program);
    if (line->operands.size() != 2) return cli::usage_error("missing options", program);
    o.conf_dir = line->operands[0];
    o.blk_dev = line->operands[1];
    return {};
}

// With --strict a build fails on what would only be a warning; the warnings that come with
// the report otherwise are told before the target is opened.
cli::result<> enforce_strict(const model& m, bool update) {
    warn_unlisted(m, plan_positions(m), update);
    unsigned n = cli::warnings();
    if (n != 0)
        return cli::failure("ERROR: %u warning%s, and --strict is given; nothing written\n", n,
                            n == 1 ? "" : "s");
    return {};
}

cli::result<> verify(const target& t, const std::function<cli::result<std::uint64_t>()>& compare) {
    if (t.kind == target_kind::null) {
        cli::report("WARNING: /dev/null keeps nothing; nothing to verify\n");
        return {};
    }
    const auto compared = compare();
    if (!compared) return compared.error();
    cli::report("Verified %llu bytes\n", static_cast<unsigned long long>(*compared));
    return {};
}

// The whole partition, written anew.
cli::result<> write_whole(const options& opt, const model& m,
                          std::vector<planned_payload> payloads) {
    auto p = plan_partition(m, std::move(payloads)); // offsets, blocks, limits
    if (!p) return std::move(p).error();
    auto t = open_target(m, p->end, opt.blk_dev, {opt.force, false, opt.wrap}); // refusals first
    if (!t) return std::move(t).error();
    if (auto warned = warn_other_board(m, *t); !warned) return warned;
    // In an order a crash cannot fool.
    if (auto written = write_partition(m, *p, *t->device, *t, opt.strict); !written) return written;
    if (opt.verify)
        if (auto verified = verify(*t, [&] { return verify_partition(*p, *t, true); }); !verified)
            return verified;
    return commit_target(*t);
}

// Only what changed, written where nothing the card names lies.
cli::result<> update_in_place(const options& opt, const model& m,
                              std::vector<planned_payload> payloads) {
    auto whole = plan_partition(m, std::move(payloads)); // a full write's checks hold too
    if (!whole) return std::move(whole).error();
    auto t = open_target(m, whole->end, opt.blk_dev, {opt.force, true, opt.wrap});
    if (!t) return std::move(t).error();
    const auto c = read_card(*t);
    if (!c) return c.error();
    if (auto refused = refuse_other_board(c->map.device_id, m, *t, opt.force); !refused)
        return refused;
    const card_contents contents(*t);
    const auto u = plan_card_update(m, std::move(*whole), *c, contents, *t);
    if (!u) return u.error();
    if (u->nothing_to_write()) {
        report_up_to_date(m, *u, opt.strict);
        cli::report("%s is up to date; nothing written\n", opt.blk_dev);
        if (opt.verify)
            if (auto verified = verify(*t, [&] { return verify_update(*u, *t, false); }); !verified)
                return verified;
        t->growth.keep(); // it did not grow
        return {};
    }
    remove_leftovers(*t);
    if (auto written = write_update(m, *u, *c, *t->device, *t, opt.strict); !written)
        return written;
    if (opt.verify)
        if (auto verified = verify(*t, [&] { return verify_update(*u, *t, true); }); !verified)
            return verified;
    return commit_target(*t);
}

// What --update would change, written nowhere: 0 where nothing, 1 where anything.
cli::result<int> check_card(const options& opt, const model& m,
                            std::vector<planned_payload> payloads) {
    auto t = open_target_to_read(opt.blk_dev, opt.wrap);
    if (!t) return std::move(t).error();
    const auto c = read_card(*t);
    if (!c) return c.error();
    const card_contents contents(*t);
    auto whole = plan_partition(m, std::move(payloads));
    if (!whole) return std::move(whole).error();
    const auto u = plan_card_update(m, std::move(*whole), *c, contents, *t);
    if (!u) return u.error();
    return report_differences(*u, opt.blk_dev, other_board_of(c->map.device_id, m));
}

// The run from the configuration on, with the status it ends with where it does not fail.
cli::result<int> compile(const options& opt) {
    model m;
    if (auto read = parse_conf(m, opt.conf_dir, "boot.conf"); !read) // every input error is here
        return std::move(read).error();
    if (opt.device_id)
        if (auto set = set_device_id(m, opt.device_id); !set) return std::move(set).error();
    if (auto included = include_files(m, opt.conf_dir + "/files"); !included)
        return std::move(included).error();
    auto payloads = survey_payloads(m);
    if (!payloads) return std::move(payloads).error();
    warn_about_contents(m, *payloads);
    if (opt.check) {
        const auto status = check_card(opt, m, std::move(*payloads));
        if (!status) return status;
        return cli::finish_report(program.name) ? *status : 2;
    }
    if (opt.strict)
        if (auto strict = enforce_strict(m, opt.update); !strict) return std::move(strict).error();
    std::optional<depfile_rule> rule;
    if (opt.depfile) {
        rule = depfile_rule_of(m, opt.conf_dir, opt.blk_dev);
        if (auto refused = refuse_depfile(opt.depfile, *rule, m); !refused)
            return std::move(refused).error();
    }
    auto written = opt.update ? update_in_place(opt, m, std::move(*payloads))
                              : write_whole(opt, m, std::move(*payloads));
    if (!written) return std::move(written).error();
    if (rule)
        if (auto depfile = write_depfile(opt.depfile, *rule); !depfile)
            return std::move(depfile).error();
    cli::finish_report(program.name);
    return 0;
}

} // namespace

int run(int ac, char** av) {
    return run(ac, av, {});
}

// The one place that prints a failure and maps it to the status this form of the run gives it.
int run(int ac, char** av, const os::device_wrapper& wrap) {
    const cli::interruptions_scope signals;
    options opt{};
    opt.wrap = wrap;
    std::optional<int> done;
    cli::result<> ready = cli::start_run();
    if (ready) ready = parse_options(ac, av, opt, done);
    if (ready && done) return *done;
    const cli::result<int> status =
        ready ? compile(opt) : cli::result<int>(std::move(ready).error());
    if (status) return *status;
    cli::print_error(status.error());
    return exit_status(status.error(), opt);
}

} // namespace conf
