// The compiler as a library: runs one after another in one process, each undoing only its own
// and leaving nothing behind, and the rooms' entry points called without the driver, each
// failure a value with its text and kind.

#include "fault_device.h"
#include "memory_device.h"

#include "bootfs/data_space.h"
#include "cli/interrupt.h"
#include "conf/run.h"
#include "input/model.h"
#include "input/payload_survey.h"
#include "target/target.h"
#include "update/card.h"
#include "update/card_check.h"
#include "update/card_update.h"
#include "write/plan.h"
#include "write/step_lists.h"

#include <gtest/gtest.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <sys/mman.h>
#include <unistd.h>
#include <vector>

namespace kt {
namespace {

namespace fs = std::filesystem;

class scratch {
  public:
    scratch() {
        char name[] = "/tmp/kelvo-library-XXXXXX";
        if (mkdtemp(name) == nullptr) throw std::runtime_error("mkdtemp");
        path_ = name;
    }
    ~scratch() { fs::remove_all(path_); }
    scratch(const scratch&) = delete;
    scratch& operator=(const scratch&) = delete;
    fs::path operator/(const std::string& rel) const { return path_ / rel; }
    const fs::path& path() const { return path_; }

  private:
    fs::path path_;
};

void write_file(const fs::path& path, const std::string& content) {
    std::ofstream(path, std::ios::binary) << content;
}

std::string read_file(const fs::path& path) {
    std::ostringstream s;
    s << std::ifstream(path, std::ios::binary).rdbuf();
    return s.str();
}

std::set<std::string> names_in(const fs::path& dir) {
    std::set<std::string> names;
    for (const auto& e : fs::directory_iterator(dir))
        names.insert(e.path().filename().string());
    return names;
}

std::size_t open_descriptors() {
    std::size_t n = 0;
    for ([[maybe_unused]] const auto& e : fs::directory_iterator("/proc/self/fd"))
        ++n;
    return n;
}

void (*sigint_handler())(int) {
    struct sigaction now {};
    sigaction(SIGINT, nullptr, &now);
    return now.sa_handler;
}

// A configuration of one slot; the kernel's bytes vary.
void make_conf(const fs::path& dir, const std::string& kernel) {
    fs::create_directories(dir / "files");
    write_file(dir / "boot.conf", "no = 0\n\tname = x\n\tlinux = k\n\tatf = a\n\tdtb = d\n");
    write_file(dir / "k", kernel);
    write_file(dir / "a", std::string(3000, 'a'));
    write_file(dir / "d", "\xd0\x0d\xfe\xed" + std::string(200, 'd'));
}

// Standard output and error while a run prints, each kept in a file of its own.
class captured {
  public:
    captured() {
        std::fflush(nullptr);
        for (int fd : {STDOUT_FILENO, STDERR_FILENO}) {
            saved_.push_back(dup(fd));
            int kept = memfd_create("output", MFD_CLOEXEC);
            dup2(kept, fd);
            close(kept);
        }
    }
    ~captured() { restore(); }
    captured(const captured&) = delete;
    captured& operator=(const captured&) = delete;

    // What was printed on the stream, which is given back to the test.
    std::pair<std::string, std::string> take() {
        std::fflush(nullptr);
        std::string out = text(STDOUT_FILENO), err = text(STDERR_FILENO);
        restore();
        return {out, err};
    }

  private:
    static std::string text(int fd) {
        std::string s;
        char buf[4096];
        for (ssize_t n; (n = pread(fd, buf, sizeof buf, static_cast<off_t>(s.size()))) > 0;)
            s.append(buf, static_cast<std::size_t>(n));
        return s;
    }
    void restore() {
        if (saved_.empty()) return;
        std::fflush(nullptr);
        for (int fd : {STDOUT_FILENO, STDERR_FILENO}) {
            dup2(saved_[static_cast<std::size_t>(fd - 1)], fd);
            close(saved_[static_cast<std::size_t>(fd - 1)]);
        }
        saved_.clear();
    }
    std::vector<int> saved_;
};

struct run_result {
    int status;
    std::string out;
    std::string err;
};

// conf::run in this process, over fault devices that follow rules where given.
run_result compile(std::vector<std::string> args, const std::string& rules = "",
                   const std::string& command = "") {
    args.insert(args.begin(), "kelvo-conf");
    std::vector<char*> argv;
    for (std::string& a : args)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    const auto parsed = parse_device_rules(rules);
    os::device_wrapper wrap;
    if (!rules.empty())
        wrap = [&](std::unique_ptr<os::device> d) {
            return std::make_unique<fault_device>(std::move(d), parsed, command, false);
        };
    captured c;
    const int status = conf::run(static_cast<int>(args.size()), argv.data(), wrap);
    auto [out, err] = c.take();
    return {status, out, err};
}

// ---- runs one after another ---------------------------------------------------------

// A run that fails part way leaves its target as it was and nothing of its own, neither a file
// nor a descriptor nor a signal's handler; the next run in the process writes what a run in a
// process of its own writes.
TEST(ConfLibrary, RunsOneAfterAnotherLeaveNothingOfTheFirst) {
    scratch dir;
    make_conf(dir / "conf", std::string(20000, 'k'));
    const std::string conf = (dir / "conf").string();
    const auto handler = sigint_handler();
    const std::size_t descriptors = open_descriptors();

    ASSERT_EQ(compile({conf, (dir / "old.img").string()}).status, 0);
    const std::string old = read_file(dir / "old.img");
    EXPECT_EQ(open_descriptors(), descriptors);
    EXPECT_EQ(sigint_handler(), handler) << "a full write ignores signals once it is whole";

    // The new file has no name yet where the write fails: the old file stays.
    run_result r = compile({conf, (dir / "old.img").string()}, "write#2:EIO");
    EXPECT_EQ(r.status, 1);
    EXPECT_TRUE(r.out.ends_with("ERROR: failed writing bootfs!!! Input/output error\n")) << r.out;
    EXPECT_EQ(read_file(dir / "old.img"), old);
    EXPECT_EQ(open_descriptors(), descriptors);

    // Here it has a name when the run fails: its rename meets a directory put in the way.
    const fs::path blocked = dir / "blocked.img";
    r = compile({conf, blocked.string()}, "write#1:run",
                "mkdir -p '" + blocked.string() + "/kept'");
    EXPECT_EQ(r.status, 1);
    EXPECT_TRUE(r.out.ends_with("ERROR: failed writing bootfs!!! Is a directory\n")) << r.out;
    EXPECT_EQ(names_in(dir.path()), (std::set<std::string>{"blocked.img", "conf", "old.img"}));
    EXPECT_EQ(names_in(blocked), std::set<std::string>{"kept"});
    EXPECT_EQ(open_descriptors(), descriptors);

    r = compile({conf, (dir / "other.img").string()});
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_EQ(read_file(dir / "other.img"), old);
    EXPECT_EQ(names_in(dir.path()),
              (std::set<std::string>{"blocked.img", "conf", "old.img", "other.img"}));
    EXPECT_EQ(open_descriptors(), descriptors);
    EXPECT_EQ(sigint_handler(), handler);
}

// An update that grows an image file and fails before any position names the new bytes
// shortens the file back; the next run's update is its own.
TEST(ConfLibrary, FailedUpdateShortensItsOwnImageOnly) {
    scratch dir;
    make_conf(dir / "conf", std::string(20000, 'k'));
    const std::string conf = (dir / "conf").string();
    ASSERT_EQ(compile({conf, (dir / "card.img").string()}).status, 0);
    ASSERT_EQ(compile({conf, (dir / "other.img").string()}).status, 0);
    const std::string old = read_file(dir / "card.img");
    write_file(dir / "conf/k", std::string(300000, 'n')); // past the end of either card

    run_result r = compile({"--update", conf, (dir / "card.img").string()}, "copy#1:EIO");
    EXPECT_EQ(r.status, 1);
    EXPECT_TRUE(r.out.ends_with("ERROR: failed writing bootfs!!! Input/output error\n")) << r.out;
    EXPECT_EQ(read_file(dir / "card.img"), old);

    r = compile({"--update", conf, (dir / "other.img").string()});
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_GT(fs::file_size(dir / "other.img"), old.size() + 300000);
    EXPECT_EQ(read_file(dir / "card.img"), old);
}

// A signal noted by one run does not stop the next before it has done anything.
TEST(ConfLibrary, ASignalOfOneRunDoesNotStopTheNext) {
    scratch dir;
    make_conf(dir / "conf", std::string(20000, 'k'));
    const std::string conf = (dir / "conf").string();
    run_result r = compile({conf, (dir / "one.img").string()}, "copy#1:run",
                           "kill -TERM " + std::to_string(getpid()));
    EXPECT_EQ(r.status, 143);
    EXPECT_EQ(r.err, "kelvo-conf: interrupted; " + (dir / "one.img").string() + " is unchanged\n");
    r = compile({conf, (dir / "two.img").string()});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(fs::exists(dir / "two.img"));
}

// A signal during the read-back stops it at the next payload, before it is told as verified.
TEST(ConfLibrary, ASignalStopsTheReadBack) {
    scratch dir;
    make_conf(dir / "conf", std::string(20000, 'k'));
    const fs::path image = dir / "out.img";
    // The new file's first read is of its metadata, the second of the first payload.
    run_result r = compile({"--verify", (dir / "conf").string(), image.string()}, "read#2:run",
                           "kill -TERM " + std::to_string(getpid()));
    EXPECT_EQ(r.status, 143);
    EXPECT_EQ(r.err, "kelvo-conf: interrupted; " + image.string() + " is unchanged\n");
    EXPECT_EQ(r.out.find("Verified"), std::string::npos) << r.out;
    EXPECT_FALSE(fs::exists(image));
}

// ---- the rooms, without the driver ----------------------------------------------------

// input: the model and its errors, each with the text the run would print.
TEST(ConfLibrary, InputGivesTheModelOrTheError) {
    scratch dir;
    make_conf(dir / "conf", std::string(1000, 'k'));
    const std::string conf = (dir / "conf").string();
    const std::size_t descriptors = open_descriptors();
    {
        conf::model m;
        ASSERT_TRUE(conf::parse_conf(m, conf, "boot.conf"));
        ASSERT_TRUE(conf::include_files(m, conf + "/files"));
        ASSERT_EQ(m.sources.size(), 3u);
        EXPECT_TRUE(m.confs[0].used);
        const auto payloads = conf::survey_payloads(m);
        ASSERT_TRUE(payloads);
        EXPECT_EQ((*payloads)[0].length, 1000u);
        EXPECT_EQ(open_descriptors(), descriptors + 3) << "each source open once";
    }
    EXPECT_EQ(open_descriptors(), descriptors) << "the sources close with their model";

    struct case_ {
        const char* conf;
        std::string error;
    };
    const std::string at = conf + "/boot.conf";
    const case_ cases[] = {
        {"no = 32\n", "ERROR: " + at + "[1]: no out of range (is 32, must be 0-31)\n"},
        {"name = x\n", "ERROR: " + at + "[1]: Config has to start with no=[idx]\n"},
        {"no = 0\n\tname = x\n\tlinux = gone\n",
         "ERROR: Can't resolve path '" + conf + "/gone' (No such file or directory)\n"},
    };
    for (const case_& c : cases) {
        SCOPED_TRACE(c.conf);
        write_file(dir / "conf/boot.conf", c.conf);
        conf::model m;
        const auto read = conf::parse_conf(m, conf, "boot.conf");
        ASSERT_FALSE(read);
        EXPECT_EQ(read.error().kind, cli::error_kind::failure);
        EXPECT_EQ(read.error().text, c.error);
    }
    EXPECT_EQ(open_descriptors(), descriptors);
}

// target: the refusals are values of their kind; a target that goes before its commit leaves
// nothing where the image would go, and its commit puts the image in place.
TEST(ConfLibrary, TargetOpensRefusesAndCommits) {
    scratch dir;
    fs::create_directories(dir / "adir");
    const conf::model m;
    const cli::interruptions_scope signals;

    auto refused = conf::open_target(m, 0, (dir / "adir").c_str(), {false, false});
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().kind, cli::error_kind::system);
    EXPECT_EQ(refused.error().text, "can't open block device\n: Is a directory\n");
    refused = conf::open_target(m, 0, (dir / "absent.img").c_str(), {false, true});
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().text, "can't open block device\n: No such file or directory\n");

    const std::string image = (dir / "new.img").string();
    {
        auto t = conf::open_target(m, 0, image.c_str(), {false, false});
        ASSERT_TRUE(t) << t.error().text;
        ASSERT_EQ(t->device->write_at("partition", 9, 0), 0);
    }
    EXPECT_EQ(names_in(dir.path()), std::set<std::string>{"adir"});

    auto t = conf::open_target(m, 0, image.c_str(), {false, false});
    ASSERT_TRUE(t);
    ASSERT_EQ(t->device->write_at("partition", 9, 0), 0);
    EXPECT_TRUE(conf::check_interruption(*t, false));
    std::raise(SIGTERM); // noted, since the target is open
    const auto stop = conf::check_interruption(*t, false);
    ASSERT_FALSE(stop);
    EXPECT_EQ(stop.error().kind, cli::error_kind::interrupted);
    EXPECT_EQ(stop.error().status, 128 + SIGTERM);
    EXPECT_EQ(stop.error().text, "kelvo-conf: interrupted; " + image + " is unchanged\n");
    const cli::interruptions_scope forgotten; // the signal is the last scope's
    ASSERT_TRUE(conf::commit_target(*t));
    EXPECT_EQ(read_file(image), "partition");
}

// write: the plan is the whole layout, or the refusal of a payload past the data space's limit.
TEST(ConfLibrary, PlanPlacesEveryPayloadOrRefusesTheLimit) {
    conf::model m;
    const conf::source_file& big = m.sources.emplace_back(conf::source_file{"/big", {}, 0});
    const conf::source_file& small = m.sources.emplace_back(conf::source_file{"/small", {}, 1});
    auto payload = [](const conf::source_file& s, std::uint64_t length) {
        return conf::planned_payload{&s, length, 0, {}, {}, 0, length};
    };
    const auto p = conf::plan_partition(m, {payload(big, 100), payload(small, 10)});
    ASSERT_TRUE(p);
    EXPECT_EQ(p->payloads[0].offset, bootfs::data_space_start);
    EXPECT_EQ(p->payloads[1].offset, bootfs::data_space_start + 512);
    const auto refused = conf::plan_partition(m, {payload(big, 1ull << 32), payload(small, 10)});
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().text, "ERROR: data space exceeds 4 GiB at '/big'\n");
}

// A configuration read, surveyed and planned as the driver does it.
struct read_and_planned {
    explicit read_and_planned(const fs::path& dir) {
        if (!conf::parse_conf(m, dir.string(), "boot.conf") ||
            !conf::include_files(m, (dir / "files").string()))
            throw std::runtime_error("the configuration does not read");
        auto payloads = conf::survey_payloads(m);
        auto planned = payloads ? conf::plan_partition(m, std::move(*payloads))
                                : cli::result<conf::plan>(payloads.error());
        if (!planned) throw std::runtime_error(planned.error().text);
        p = std::move(*planned);
    }
    conf::model m;
    conf::plan p;
};

// write: the executor carries a full write's steps out on any device, or says why it stopped.
TEST(ConfLibrary, WriteCarriesOutTheStepsOrFails) {
    scratch dir;
    make_conf(dir / "conf", std::string(20000, 'k'));
    const read_and_planned c(dir / "conf");
    conf::target t;
    t.kind = conf::target_kind::device;
    t.name = "card";
    const conf::write_job job = conf::full_write_job(c.m, c.p, false);

    memory_device card(std::vector<std::uint8_t>(c.p.end, 0xff));
    captured output;
    ASSERT_TRUE(conf::carry_out(job.steps, job.report, card, t));
    memory_device small(std::vector<std::uint8_t>(bootfs::data_space_start, 0xff));
    const auto failed = conf::carry_out(job.steps, job.report, small, t);
    const std::string out = output.take().first;
    for (bootfs::position_no no : bootfs::all_positions())
        EXPECT_TRUE(std::equal(bootfs::block_of(c.p.blocks, no).begin(),
                               bootfs::block_of(c.p.blocks, no).end(),
                               card.current().begin() + static_cast<std::ptrdiff_t>(no.offset())));
    EXPECT_TRUE(std::equal(c.p.blocks[0].begin(), c.p.blocks[0].end(), card.current().begin()));
    EXPECT_NE(out.find("Total filesystem size"), std::string::npos) << out;
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().text, "ERROR: failed writing bootfs!!! No space left on device\n");
}

// update: the card read back, the update planned over it and what --check would say, or the
// refusal of a target that holds no card.
TEST(ConfLibrary, UpdateReadsTheCardAndPlansOverIt) {
    scratch dir;
    make_conf(dir / "conf", std::string(20000, 'k'));
    const std::string image = (dir / "card.img").string();
    ASSERT_EQ(compile({(dir / "conf").string(), image}).status, 0);
    write_file(dir / "conf/k", std::string(20000, 'n'));
    const read_and_planned c(dir / "conf");

    auto t = conf::open_target_to_read(image.c_str(), {});
    ASSERT_TRUE(t);
    const auto card = conf::read_card(*t);
    ASSERT_TRUE(card) << card.error().text;
    EXPECT_TRUE(conf::holds_this_format(card->map));
    const conf::card_contents contents(*t);
    const auto u = conf::plan_card_update(c.m, c.p, *card, contents, *t);
    ASSERT_TRUE(u) << u.error().text;
    EXPECT_EQ(u->change.bytes_written, 20000u);
    captured output;
    EXPECT_EQ(conf::report_differences(*u, "card.img", std::nullopt), 1);
    EXPECT_NE(output.take().first.find("no=0: linux differs (20000 -> 20000 bytes)\n"),
              std::string::npos);

    write_file(dir / "zeros.img", std::string(100000, '\0'));
    auto zeros = conf::open_target_to_read((dir / "zeros.img").c_str(), {});
    ASSERT_TRUE(zeros);
    const auto none = conf::read_card(*zeros);
    ASSERT_FALSE(none);
    EXPECT_EQ(none.error().kind, cli::error_kind::failure);
    EXPECT_EQ(none.error().text, "ERROR: " + (dir / "zeros.img").string() +
                                     " holds no boot partition to update; write it whole "
                                     "without --update\n");
}

} // namespace
} // namespace kt
