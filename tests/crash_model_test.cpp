// Power cuts during a full write and during an update, in process: the compiler's own step
// lists carried out by its executor on a device that keeps what was written since the last
// barrier apart from what is durable, and every state a cut can leave read as a boot loader
// reads it.

#include "crash_states.h"
#include "daily_job.h"
#include "memory_device.h"
#include "random_source.h"

#include "bootfs/data_space.h"
#include "bootfs/in_place.h"
#include "bootfs/partition_map.h"
#include "cli/report.h"
#include "cli/result.h"
#include "input/model.h"
#include "target/target.h"
#include "update/card.h"
#include "update/card_update.h"
#include "update/update_job.h"
#include "write/plan.h"
#include "write/step_executor.h"
#include "write/step_lists.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <stdexcept>
#include <sys/mman.h>
#include <tuple>
#include <unistd.h>

namespace kt {
namespace {

namespace fs = std::filesystem;
using bytes_t = std::vector<std::uint8_t>;

constexpr std::uint64_t card_size = 1 << 20;

// ---- configurations -------------------------------------------------------------------

struct slot_conf {
    std::string name, bootargs;
    std::map<std::string, std::string> images; // key (linux, atf, ...) -> image file
};

struct conf_spec {
    std::optional<std::string> device_id;
    std::map<int, slot_conf> slots;
    std::map<std::string, std::string> image_files; // in the directory, by name
    std::map<std::string, std::string> extra;       // files/NAME

    void write(const fs::path& dir) const {
        fs::remove_all(dir);
        fs::create_directories(dir / "files");
        auto put = [](const fs::path& p, const std::string& content) {
            std::ofstream(p, std::ios::binary) << content;
        };
        std::string text;
        if (device_id) text += "device_id = " + *device_id + "\n";
        for (const auto& [no, s] : slots) {
            text += "no = " + std::to_string(no) + "\nname = " + s.name + "\n";
            if (!s.bootargs.empty()) text += "bootargs = " + s.bootargs + "\n";
            for (const auto& [key, file] : s.images)
                text += key + " = " + file + "\n";
        }
        put(dir / "boot.conf", text);
        for (const auto& [name, content] : image_files)
            put(dir / name, content);
        for (const auto& [name, content] : extra)
            put(dir / "files" / name, content);
    }
};

class conf_maker {
  public:
    explicit conf_maker(std::uint32_t seed) : g_(seed) {}

    conf_spec fresh() {
        conf_spec c;
        if (g_.chance(50)) c.device_id = "board-" + word(4);
        for (int i = g_.between(2, 5); i > 0; --i)
            add_image(c);
        for (int i = g_.between(1, 4); i > 0; --i)
            add_slot(c);
        const int extra[] = {0, 3, 30, 55, 110};
        for (int i = extra[g_.between(0, 4)]; i > 0; --i)
            c.extra[word(g_.between(1, 12))] = content(g_.between(0, 300));
        return c;
    }

    // A few changes, as from one day's configuration to the next.
    void change(conf_spec& c) {
        for (int n = g_.between(1, 3); n > 0; --n)
            switch (g_.between(0, 8)) {
            case 0: // a slot takes a new kernel
                slot(c).images["linux"] = add_image(c);
                break;
            case 1: // an image file gets new bytes
                c.image_files[pick(c.image_files)] = content(size());
                break;
            case 2:
                add_slot(c);
                break;
            case 3:
                if (c.slots.size() > 1) c.slots.erase(pick(c.slots));
                break;
            case 4:
                slot(c).bootargs = text(g_.between(0, 2) == 0 ? 600 : 60);
                break;
            case 5:
                for (int i = g_.between(1, 20); i > 0; --i)
                    c.extra[word(g_.between(1, 12))] = content(g_.between(0, 300));
                break;
            case 6:
                for (int i = g_.between(1, 20); i > 0 && !c.extra.empty(); --i)
                    c.extra.erase(pick(c.extra));
                break;
            case 7:
                if (!c.extra.empty()) c.extra[pick(c.extra)] = content(g_.between(1, 300));
                break;
            case 8:
                c.device_id = "board-" + word(4);
                break;
            }
    }

  private:
    std::string word(int n) {
        std::string s;
        for (int i = 0; i < n; ++i)
            s += static_cast<char>(g_.between('a', 'z'));
        return s;
    }
    // Text that the reader keeps as it is: no blank at either end, nothing it reads as syntax.
    std::string text(int max) {
        std::string s = word(1);
        for (int i = g_.between(0, max); i > 0; --i)
            s += g_.chance(15) ? ' ' : static_cast<char>(g_.between('a', 'z'));
        return s + word(1);
    }
    int size() { return g_.chance(10) ? 0 : g_.between(1, 3000); }
    std::string content(int n) {
        std::string s(static_cast<std::size_t>(n), '\0');
        for (char& b : s)
            b = static_cast<char>(g_.between(0, 255));
        return s;
    }
    template <typename Map> typename Map::key_type pick(const Map& m) {
        auto it = m.begin();
        std::advance(it, g_.between(0, static_cast<int>(m.size()) - 1));
        return it->first;
    }
    std::string add_image(conf_spec& c) {
        std::string name = "img" + std::to_string(made_++);
        c.image_files[name] = content(size());
        return name;
    }
    slot_conf& slot(conf_spec& c) { return c.slots[pick(c.slots)]; }
    void add_slot(conf_spec& c) {
        int no = g_.between(0, 6);
        if (c.slots.count(no)) return;
        slot_conf s{text(30), text(g_.chance(30) ? 900 : 80), {}};
        for (const char* key : {"linux", "atf", "dtb"})
            s.images[key] = pick(c.image_files);
        for (const char* key : {"initramfs", "dtb2", "splash"})
            if (g_.chance(30)) s.images[key] = pick(c.image_files);
        c.slots[no] = s;
    }

    random_source g_;
    int made_ = 0;
};

// ---- the compiler in process ----------------------------------------------------------

// The end of a run the compiler ends, with what it said.
struct compiler_exit : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// What a step of the compiler gives, or the end of the test's run with what the step said.
template <class T> T ok(cli::result<T> r) {
    if (!r) throw compiler_exit(r.error().text);
    return std::move(*r);
}
void ok(cli::result<> r) {
    if (!r) throw compiler_exit(r.error().text);
}

// The compiler's output, kept apart while the tests run it.
class quiet_output {
  public:
    quiet_output() {
        std::fflush(stdout);
        saved_ = dup(STDOUT_FILENO);
        int kept = memfd_create("output", MFD_CLOEXEC);
        dup2(kept, STDOUT_FILENO);
        close(kept);
        ok(cli::start_run());
    }
    ~quiet_output() {
        std::fflush(stdout);
        dup2(saved_, STDOUT_FILENO);
        close(saved_);
    }
    quiet_output(const quiet_output&) = delete;
    quiet_output& operator=(const quiet_output&) = delete;

  private:
    int saved_;
};

// A configuration read and planned as the compiler does it; its payload files stay open as
// long as it lives.
struct compiled {
    explicit compiled(const fs::path& dir) {
        ok(conf::parse_conf(*m, dir.string(), "boot.conf"));
        ok(conf::include_files(*m, (dir / "files").string()));
        p = ok(conf::plan_partition(*m, ok(conf::survey_payloads(*m))));
    }
    compiled(const compiled&) = delete;
    compiled& operator=(const compiled&) = delete;

    std::unique_ptr<conf::model> m = std::make_unique<conf::model>();
    conf::plan p;
};

conf::target device_target(bool in_place) {
    conf::target t;
    t.kind = conf::target_kind::device;
    t.name = "card";
    t.in_place = in_place;
    return t;
}

// How a test may change a step list before it is carried out.
using step_edit = std::function<void(std::vector<bootfs::write_step>&)>;

void full_write(memory_device& dev, const fs::path& conf_dir, const step_edit& edit = {}) {
    compiled c(conf_dir);
    quiet_output quiet;
    conf::target t = device_target(false);
    conf::write_job job = conf::full_write_job(*c.m, c.p, false);
    if (edit) edit(job.steps);
    ok(conf::carry_out(job.steps, job.report, dev, t));
}

// Returns false where the card is up to date already; gives the plan's actions where asked.
// now: what the device holds, which the plan reads.
bool update_through(os::device& dev, const bytes_t& now, const fs::path& conf_dir,
                    const step_edit& edit = {}, bootfs::update_plan* plan = nullptr) {
    compiled c(conf_dir);
    quiet_output quiet;
    // The plan reads the card through a descriptor: a copy of the device's bytes.
    conf::target t = device_target(true);
    t.fd = os::unique_fd{memfd_create("card", MFD_CLOEXEC)};
    if (pwrite(t.fd.get(), now.data(), now.size(), 0) != static_cast<ssize_t>(now.size()))
        return false;
    t.device = std::make_unique<os::system_device>(t.fd.get());
    const conf::card old = ok(conf::read_card(t));
    conf::card_contents contents(t);
    const conf::card_update u = ok(conf::plan_card_update(*c.m, c.p, old, contents, t));
    if (plan) *plan = u.change;
    if (u.nothing_to_write()) return false;
    conf::write_job job = conf::update_job(*c.m, u, old, false);
    if (edit) edit(job.steps);
    ok(conf::carry_out(job.steps, job.report, dev, t));
    return true;
}

bool update(memory_device& dev, const fs::path& conf_dir, const step_edit& edit = {},
            bootfs::update_plan* plan = nullptr) {
    return update_through(dev, dev.current(), conf_dir, edit, plan);
}

// ---- a boot loader's reading ----------------------------------------------------------

bootfs::partition_map decode(const bytes_t& metadata, std::uint64_t size) {
    return bootfs::decode_partition(metadata, size);
}

// The bytes of a finished layout: the device after its write, decoded.
struct version {
    explicit version(bytes_t bytes)
        : image(std::move(bytes)),
          map(decode(bytes_t(image.begin(), image.begin() + bootfs::data_space_start),
                     image.size())) {}
    bytes_t range(const bootfs::payload_range& r) const {
        return bytes_t(image.begin() + r.offset, image.begin() + static_cast<long>(r.end()));
    }
    bytes_t image;
    bootfs::partition_map map;
};

bool marked(const bootfs::position& p) {
    return p.kind == bootfs::position_kind::configuration ||
           p.kind == bootfs::position_kind::file_list;
}

// Whether a position of the state is the version's: its name, boot arguments and types, and
// each entry naming bytes equal to the version's payload for it.
bool is_version_of(const bootfs::position& got, const cut_state& s, const bootfs::position& want,
                   const version& v) {
    if (got.kind != want.kind || got.name != want.name || got.boot_args != want.boot_args ||
        got.images.size() != want.images.size() || got.files.size() != want.files.size())
        return false;
    for (std::size_t i = 0; i < got.images.size(); ++i) {
        const auto &a = got.images[i], &b = want.images[i];
        if (a.type != b.type || a.payload.length != b.payload.length ||
            s.bytes(a.payload.offset, a.payload.length) != v.range(b.payload))
            return false;
    }
    for (std::size_t i = 0; i < got.files.size(); ++i) {
        const auto &a = got.files[i], &b = want.files[i];
        if (a.name != b.name || a.payload.length != b.payload.length ||
            s.bytes(a.payload.offset, a.payload.length) != v.range(b.payload))
            return false;
    }
    return true;
}

std::string position_name(bootfs::position_no no) {
    return "position " + std::to_string(no.block());
}

// Whether the state holds the whole of a version: its metadata, and every byte it names.
bool holds_whole(const cut_state& s, const version& v) {
    if (!std::equal(s.metadata().begin(), s.metadata().end(), v.image.begin())) return false;
    return std::all_of(v.map.positions.begin(), v.map.positions.end(),
                       [&](const bootfs::position& p) { return is_version_of(p, s, p, v); });
}

// A full write leaves no superblock magic, the whole new partition, or the old one untouched.
judge full_write_judge(const version& old_card, const version& new_card) {
    return [&](const cut_state& s, std::size_t) -> std::optional<std::string> {
        const bootfs::partition_map m = decode(s.metadata(), s.size());
        if (m.magic != bootfs::sb_magic || holds_whole(s, new_card) || holds_whole(s, old_card))
            return {};
        return "the superblock is marked over a partition that is neither whole";
    };
}

struct listed_file {
    std::string name;
    bytes_t bytes;
    auto operator<=>(const listed_file&) const = default;
};

// The files a version lists, with the positions that list each.
std::map<listed_file, std::set<bootfs::position_no>> files_of(const version& v) {
    std::map<listed_file, std::set<bootfs::position_no>> files;
    for (const bootfs::position& p : v.map.positions)
        for (const bootfs::file_entry& f : p.files)
            files[{f.name, v.range(f.payload)}].insert(p.no);
    return files;
}

bool configures(const version& v) {
    return std::any_of(v.map.positions.begin(), v.map.positions.end(), [](const auto& p) {
        return p.kind == bootfs::position_kind::configuration;
    });
}

// An update leaves the superblock marked; every marked position old or new, but that a position
// free in both may hold a copy of another's old version while that one switches; at most one
// position unmarked that both versions mark; a configuration marked wherever both versions
// have one; and every file both list listed by a marked position, except while the one position
// that lists it in both is switched.
judge update_judge(const version& old_card, const version& new_card) {
    auto both =
        std::make_shared<std::vector<std::pair<listed_file, std::set<bootfs::position_no>>>>();
    const auto old_files = files_of(old_card), new_files = files_of(new_card);
    for (const auto& [f, where] : old_files)
        if (auto n = new_files.find(f); n != new_files.end()) {
            std::set<bootfs::position_no> in_both;
            for (bootfs::position_no p : where)
                if (n->second.count(p)) in_both.insert(p);
            both->push_back({f, in_both});
        }
    return [&, both](const cut_state& s, std::size_t) -> std::optional<std::string> {
        const bootfs::partition_map m = decode(s.metadata(), s.size());
        if (m.magic != bootfs::sb_magic) return "the superblock is unmarked";
        // A boot loader reads the version and the default slot beside the device_id.
        auto superblock_of = [](const bootfs::partition_map& v) {
            return std::tie(v.version, v.default_conf, v.device_id);
        };
        if (superblock_of(m) != superblock_of(old_card.map) &&
            superblock_of(m) != superblock_of(new_card.map))
            return "the superblock is neither version's";
        int unmarked = 0;
        bool bootable = false;
        for (bootfs::position_no i : bootfs::all_positions()) {
            const auto& p = m.positions[i.index()];
            const auto& before = old_card.map.positions[i.index()];
            const auto& after = new_card.map.positions[i.index()];
            if (!marked(p)) {
                if (marked(before) && marked(after)) ++unmarked;
                continue;
            }
            bool copy = false;
            if (!marked(before) && !marked(after))
                for (const bootfs::position& other : old_card.map.positions)
                    copy = copy || is_version_of(p, s, other, old_card);
            if (!copy && !is_version_of(p, s, before, old_card) &&
                !is_version_of(p, s, after, new_card))
                return position_name(i) + " is neither its old nor its new version";
            bootable = bootable || p.kind == bootfs::position_kind::configuration;
        }
        if (unmarked > 1) return std::to_string(unmarked) + " positions are unmarked at once";
        if (!bootable && configures(old_card) && configures(new_card))
            return "no configuration is marked";
        for (const auto& [f, in_both] : *both) {
            bool listed = false;
            for (const bootfs::position& p : m.positions)
                for (const bootfs::file_entry& e : p.files)
                    listed = listed || (marked(p) && e.name == f.name &&
                                        s.bytes(e.payload.offset, e.payload.length) == f.bytes);
            bool switching = false;
            for (bootfs::position_no p : in_both)
                switching = switching || !marked(m.positions[p.index()]);
            if (!listed && !switching) return "files/" + f.name + " is listed nowhere";
        }
        return {};
    };
}

// ---- what a plan does -----------------------------------------------------------------

bool overlap(const bootfs::payload_range& a, const bootfs::payload_range& b) {
    return a.offset < b.end() && b.offset < a.end();
}

// The copies of a plan that land on bytes a switch of the same plan freed (its position named
// them before it, and no position names them after it) with no payload barrier between the
// two: copies that only the switches' own barriers keep from a state that still names them.
std::size_t copies_into_freed_ranges(const bootfs::update_plan& u, const bytes_t& card) {
    using bootfs::update_action;
    bytes_t metadata(card.begin(), card.begin() + bootfs::data_space_start);
    auto named_now = [&] {
        return bootfs::named_ranges(bootfs::decode_partition(metadata, card.size()));
    };
    std::vector<bootfs::payload_range> freed; // since the plan's last barrier
    std::size_t reuses = 0;
    for (const update_action& a : u.actions) {
        switch (a.what) {
        case update_action::type::barrier:
            freed.clear();
            break;
        case update_action::type::switch_position: {
            const bootfs::position was = bootfs::decode_position(*a.position, a.from);
            std::copy(a.to.begin(), a.to.end(),
                      metadata.begin() + static_cast<long>(a.position->offset()));
            const auto still = named_now();
            auto if_freed = [&](const bootfs::payload_range& r) {
                if (!r.empty() && std::none_of(still.begin(), still.end(),
                                               [&](const auto& n) { return overlap(n, r); }))
                    freed.push_back(r);
            };
            for (const bootfs::image_entry& i : was.images)
                if_freed(i.payload);
            for (const bootfs::file_entry& f : was.files)
                if_freed(f.payload);
            break;
        }
        case update_action::type::copy:
        case update_action::type::move: {
            const bootfs::payload_range to{a.offset, a.what == update_action::type::move
                                                         ? a.length
                                                         : u.payloads[a.payload].length};
            reuses += std::any_of(freed.begin(), freed.end(),
                                  [&](const auto& r) { return overlap(r, to); });
            break;
        }
        }
    }
    return reuses;
}

// The figures of a refusal for room in what the compiler said: the data space the plan needs
// and the one the card has.
std::optional<std::pair<std::uint64_t, std::uint64_t>> room_refused(const std::string& said) {
    const std::size_t at = said.find("it needs a data space of ");
    unsigned long long needed = 0, has = 0;
    if (at == std::string::npos ||
        std::sscanf(said.c_str() + at, "it needs a data space of %llu bytes and has %llu", &needed,
                    &has) != 2)
        return std::nullopt;
    return std::pair<std::uint64_t, std::uint64_t>(needed, has);
}

// ---- the runs -------------------------------------------------------------------------

class scratch {
  public:
    scratch() {
        char name[] = "/tmp/kelvo-crash-XXXXXX";
        if (mkdtemp(name) == nullptr) throw std::runtime_error("mkdtemp");
        path_ = name;
    }
    ~scratch() { fs::remove_all(path_); }
    scratch(const scratch&) = delete;
    scratch& operator=(const scratch&) = delete;
    fs::path operator/(const std::string& rel) const { return path_ / rel; }

  private:
    fs::path path_;
};

bytes_t garbage(std::uint32_t seed, std::uint64_t size = card_size) {
    std::mt19937 rng(seed);
    bytes_t b(size);
    for (auto& x : b)
        x = static_cast<std::uint8_t>(rng());
    return b;
}

// The old card: the old configuration written whole over a device of garbage.
bytes_t old_card(const conf_spec& c, const scratch& dir, std::uint32_t seed,
                 std::uint64_t size = card_size) {
    c.write(dir / "old");
    memory_device dev(garbage(seed, size));
    full_write(dev, dir / "old");
    return dev.current();
}

cut_report cut_full_write(const conf_spec& before, const conf_spec& after, std::uint32_t seed,
                          const step_edit& edit = {}) {
    scratch dir;
    const version old_v(old_card(before, dir, seed));
    after.write(dir / "new");
    memory_device dev(old_v.image);
    full_write(dev, dir / "new", edit);
    const version new_v(dev.current());
    return judge_cuts(old_v.image, dev.intervals(), full_write_judge(old_v, new_v), {.seed = seed});
}

struct update_cut {
    bool written = false; // false where the card was up to date
    cut_report report;
    bytes_t card;               // as the update left it
    bootfs::update_plan change; // as planned
};

update_cut cut_update(const bytes_t& card, const conf_spec& after, std::uint32_t seed,
                      const step_edit& edit = {}) {
    scratch dir;
    const version old_v(card);
    after.write(dir / "new");
    memory_device dev(card);
    update_cut u;
    u.written = update(dev, dir / "new", edit, &u.change);
    u.card = dev.current();
    if (!u.written) return u;
    const version new_v(u.card);
    u.report = judge_cuts(old_v.image, dev.intervals(), update_judge(old_v, new_v), {.seed = seed});
    return u;
}

update_cut cut_update(const conf_spec& before, const conf_spec& after, std::uint32_t seed,
                      const step_edit& edit = {}) {
    scratch dir;
    return cut_update(old_card(before, dir, seed), after, seed, edit);
}

std::vector<std::uint32_t> crash_seeds() {
    return seeds_to_check(12);
}

TEST(CrashModel, FullWriteLeavesNoMagicOrTheWholeNewPartition) {
    for (std::uint32_t seed : crash_seeds()) {
        SCOPED_TRACE("replay with KELVO_SEED=" + std::to_string(seed));
        conf_maker make(seed);
        const conf_spec before = make.fresh(), after = make.fresh();
        const cut_report r = cut_full_write(before, after, seed);
        EXPECT_FALSE(r.failure) << *r.failure;
    }
}

// A card updated a few times in a row, as a device is from one day to the next.
TEST(CrashModel, UpdateKeepsEveryConfigurationOldOrNew) {
    for (std::uint32_t seed : crash_seeds()) {
        SCOPED_TRACE("replay with KELVO_SEED=" + std::to_string(seed));
        conf_maker make(seed);
        conf_spec c = make.fresh();
        scratch dir;
        bytes_t card = old_card(c, dir, seed);
        for (int day = 1; day <= 4; ++day) {
            SCOPED_TRACE("update " + std::to_string(day));
            make.change(c);
            update_cut u = cut_update(card, c, seed);
            EXPECT_FALSE(u.report.failure) << *u.report.failure;
            if (u.report.failure) break;
            card = std::move(u.card);
        }
    }
}

// Daily kernel upgrades on a card with little room to spare: the rescue slot takes the kernel
// slot 0 had, and the new kernel, of another size than the one whose range that frees, fits
// only once payloads are moved out of the way. Every state of every update, moves included, is
// judged.
TEST(CrashModel, UpdatesThatMovePayloadsForRoomKeepEveryConfigurationOldOrNew) {
    auto kernel = [](int n) {
        return std::string(static_cast<std::size_t>(12000 + 700 * (n % 3)),
                           static_cast<char>('a' + n));
    };
    auto day = [&](int n) {
        conf_spec c;
        c.device_id = "board";
        c.image_files = {{"k" + std::to_string(n), kernel(n)},
                         {"k" + std::to_string(n - 1), kernel(n - 1)},
                         {"atf", std::string(2000, 'f')},
                         {"dtb", std::string(1000, 'd')}};
        c.slots[0] = {
            "main", "", {{"linux", "k" + std::to_string(n)}, {"atf", "atf"}, {"dtb", "dtb"}}};
        c.slots[1] = {
            "rescue", "", {{"linux", "k" + std::to_string(n - 1)}, {"atf", "atf"}, {"dtb", "dtb"}}};
        return c;
    };
    scratch dir;
    bytes_t card = old_card(day(1), dir, 1, bootfs::data_space_start + 30 * 1024);
    bool moved = false;
    for (int n = 2; n <= 12; ++n) {
        SCOPED_TRACE("upgrade " + std::to_string(n));
        const bootfs::partition_map before = version(card).map;
        update_cut u = cut_update(card, day(n), static_cast<std::uint32_t>(n));
        ASSERT_TRUE(u.written);
        EXPECT_FALSE(u.report.failure) << *u.report.failure;
        // The firmware, the same every day, lies elsewhere when it was moved.
        moved = moved || version(u.card).map.positions[0].images[1].payload !=
                             before.positions[0].images[1].payload;
        card = std::move(u.card);
    }
    EXPECT_TRUE(moved) << "no update moved a payload";
}

// A job's configurations day by day, as files the compiler reads.
class daily_upgrades {
  public:
    daily_upgrades(const daily_job& d, std::uint32_t seed) : d_(d), g_(seed) {}

    conf_spec next() {
        ++day_;
        const std::string n = std::to_string(day_);
        pairs_.insert(pairs_.begin(), {"k" + n, "i" + n});
        files_["k" + n] = content(d_.kernel);
        files_["i" + n] = content(d_.initramfs);
        if (pairs_.size() > static_cast<std::size_t>(d_.kept)) {
            files_.erase(pairs_.back().first);
            files_.erase(pairs_.back().second);
            pairs_.pop_back();
        }
        if (firmware_.empty() || (d_.firmware_every && day_ % d_.firmware_every == 0))
            firmware_ = replace(firmware_, "fw" + n, {2000, 4000});
        if (device_tree_.empty() || (d_.device_tree_every && day_ % d_.device_tree_every == 0))
            device_tree_ = replace(device_tree_, "dtb" + n, {700, 1500});
        if (extra_.empty())
            for (int i = 0; i < d_.files; ++i)
                extra_["extra-" + std::to_string(1000 + i)] = content({1, 600});
        else if (d_.files && g_.chance(30))
            extra_["extra-" + std::to_string(1000 + g_.between(0, d_.files - 1))] =
                content({1, 600});
        conf_spec c;
        c.device_id = "board-7";
        c.image_files = files_;
        c.extra = extra_;
        for (std::size_t i = 0; i < pairs_.size(); ++i)
            c.slots[static_cast<int>(i)] = {i == 0 ? "current" : "previous " + std::to_string(i),
                                            "console=ttyS0 root=/dev/mmcblk0p2",
                                            {{"linux", pairs_[i].first},
                                             {"initramfs", pairs_[i].second},
                                             {"atf", firmware_},
                                             {"dtb", device_tree_}}};
        return c;
    }

  private:
    std::string content(std::pair<int, int> size) {
        std::string s(static_cast<std::size_t>(g_.between(size.first, size.second)), '\0');
        for (char& b : s)
            b = static_cast<char>(g_.between(0, 255));
        return s;
    }
    std::string replace(const std::string& old, const std::string& name, std::pair<int, int> size) {
        files_.erase(old);
        files_[name] = content(size);
        return name;
    }

    const daily_job& d_;
    random_source g_;
    int day_ = 0;
    std::vector<std::pair<std::string, std::string>> pairs_;
    std::map<std::string, std::string> files_, extra_;
    std::string firmware_, device_tree_;
};

// Daily upgrades on cards with little room to spare. The slots that keep the older pairs take
// the kernels of the slots before them first, and the ranges so freed take the new pair, or the
// payloads moved forward to make room for it, right after the switch that freed them. Every
// state of every update is judged; each job must copy into a range its own update freed, or it
// would test nothing here.
TEST(CrashModel, UpdatesThatReuseRangesTheyFreedKeepEveryConfigurationOldOrNew) {
    const daily_job jobs[] = {
        {"two pairs", 48 << 10, {6000, 8000}, {5000, 7000}, 2, 5, 7, 0, 60},
        {"three pairs, firmware often", 64 << 10, {5000, 8000}, {4000, 7000}, 3, 4, 4, 0, 60},
        {"two pairs and extra files", 72 << 10, {5000, 7000}, {4000, 6000}, 2, 6, 9, 60, 60},
    };
    for (std::uint32_t seed : seeds_to_check(1))
        for (const daily_job& d : jobs) {
            SCOPED_TRACE(std::string(d.what) + "; replay with KELVO_SEED=" + std::to_string(seed));
            daily_upgrades up(d, seed);
            scratch dir;
            bytes_t card = old_card(up.next(), dir, seed, bootfs::data_space_start + d.data_space);
            std::size_t reuses = 0;
            for (int n = 2; n <= d.upgrades; ++n) {
                SCOPED_TRACE("upgrade " + std::to_string(n));
                const conf_spec c = up.next();
                update_cut u;
                try {
                    u = cut_update(card, c, static_cast<std::uint32_t>(n));
                } catch (const compiler_exit& e) {
                    // Below the bound the plan states a refusal is fair, and the card is then
                    // written whole, as the refusal says.
                    const auto figures = room_refused(e.what());
                    ASSERT_TRUE(figures && figures->first > figures->second) << e.what();
                    card = old_card(c, dir, seed, card.size());
                    continue;
                }
                ASSERT_TRUE(u.written);
                reuses += copies_into_freed_ranges(u.change, card);
                EXPECT_FALSE(u.report.failure) << *u.report.failure;
                if (u.report.failure) break;
                card = std::move(u.card);
            }
            EXPECT_GT(reuses, 0u) << "no copy landed in a range its own update freed";
        }
}

// A configuration with one slot per number given and n extra files, named so that they sort as
// they are made.
conf_spec with_lists(std::initializer_list<int> slots, int n_files) {
    conf_spec c;
    c.image_files = {{"kernel", std::string(1500, 'k')}, {"atf", "a"}, {"dtb", "d"}};
    for (int no : slots)
        c.slots[no] = {"slot " + std::to_string(no),
                       "console=ttyS0",
                       {{"linux", "kernel"}, {"atf", "atf"}, {"dtb", "dtb"}}};
    for (int i = 0; i < n_files; ++i) {
        char name[16]; // room for any int, which the compiler checks
        std::snprintf(name, sizeof name, "f%03d", i);
        c.extra[name] = "file " + std::to_string(i);
    }
    return c;
}

// File lists move between positions when the positions before them change, and their entries
// move between lists when a file sorts in before them.
TEST(CrashModel, UpdateKeepsEveryFileListedWhileListsShift) {
    struct scenario {
        const char* what;
        conf_spec before, after;
    };
    conf_spec file_first = with_lists({0}, 60);
    file_first.extra["a"] = "sorts first";
    const scenario scenarios[] = {
        {"a slot added where the first list was", with_lists({0}, 110), with_lists({0, 1}, 110)},
        {"a slot removed before the lists", with_lists({0, 1}, 110), with_lists({0}, 110)},
        {"a slot added after lists that move up", with_lists({0, 2}, 60),
         with_lists({0, 1, 2}, 60)},
        {"a file added that sorts first", with_lists({0}, 60), file_first},
        {"that file removed again", file_first, with_lists({0}, 60)},
    };
    std::uint32_t seed = 1;
    for (const scenario& s : scenarios) {
        SCOPED_TRACE(s.what);
        const update_cut u = cut_update(s.before, s.after, seed++);
        ASSERT_TRUE(u.written);
        EXPECT_FALSE(u.report.failure) << *u.report.failure;
    }
}

// The rescue slot takes slot 0's kernel, and slot 0's new kernel, a sector longer, fits only in
// the range the rescue slot's old kernel frees: the card has 1024 bytes to spare.
struct rescue_upgrade {
    scratch dir;
    conf_spec rescued, upgraded;
    bytes_t card;

    rescue_upgrade() {
        rescued.image_files = {{"k0", std::string(10240, 'p')},
                               {"k1", std::string(10240, 'q')},
                               {"k2", std::string(10752, 'r')},
                               {"atf", std::string(2048, 'a')},
                               {"dtb", std::string(1024, 'd')}};
        rescued.slots[0] = {"main", "", {{"linux", "k1"}, {"atf", "atf"}, {"dtb", "dtb"}}};
        rescued.slots[1] = {"rescue", "", {{"linux", "k0"}, {"atf", "atf"}, {"dtb", "dtb"}}};
        upgraded = rescued;
        upgraded.slots[0].images["linux"] = "k2";
        upgraded.slots[1].images["linux"] = "k1";
        card = old_card(rescued, dir, 1,
                        bootfs::data_space_start + 10240 + 2048 + 10240 + 1024 + 1024);
    }
};

// The model itself must see a step list that breaks the order: each of these fails its judge.
TEST(CrashModel, SeesAStepListOutOfOrder) {
    using steps = std::vector<bootfs::write_step>;
    auto writes = [](bootfs::write_part part) {
        return [part](const bootfs::write_step& s) {
            const auto* w = std::get_if<bootfs::bytes_write>(&s);
            return w && w->is(part);
        };
    };
    auto is_barrier = [](const bootfs::write_step& s) {
        return std::holds_alternative<bootfs::barrier>(s);
    };
    auto switch_write = [](bootfs::write_step& s) -> bootfs::bytes_write* {
        auto* w = std::get_if<bootfs::bytes_write>(&s);
        return w && w->switched() ? w : nullptr;
    };
    const step_edit first_barrier_after_payloads = [&](steps& l) {
        auto barrier = std::find_if(l.begin(), l.end(), is_barrier);
        const bootfs::write_step moved = *barrier;
        l.erase(barrier);
        l.insert(std::find_if(l.begin(), l.end(), writes(bootfs::write_part::positions)), moved);
    };
    // The barriers that make copies durable before anything names them.
    const step_edit no_payload_barrier = [&](steps& l) {
        for (std::size_t i = 1; i < l.size(); ++i)
            if (is_barrier(l[i]) && (std::holds_alternative<bootfs::payload_write>(l[i - 1]) ||
                                     std::holds_alternative<bootfs::card_copy>(l[i - 1])))
                l.erase(l.begin() + static_cast<long>(i));
    };
    // The block is written with its magic, and the magic's own write goes.
    const step_edit block_with_magic = [&](steps& l) {
        for (std::size_t i = 0; i + 2 < l.size(); ++i) {
            bootfs::bytes_write* block = switch_write(l[i]);
            const bootfs::bytes_write* magic = switch_write(l[i + 2]);
            if (block && magic && block->bytes.size() == bootfs::block_size &&
                magic->bytes.size() == bootfs::magic_size && magic->offset == block->offset) {
                std::copy(magic->bytes.begin(), magic->bytes.end(), block->bytes.begin());
                l.erase(l.begin() + static_cast<long>(i) + 2, l.begin() + static_cast<long>(i) + 4);
            }
        }
    };

    // A switch's last barrier dropped where a copy follows it.
    const step_edit no_barrier_before_copy = [&](steps& l) {
        for (std::size_t i = 1; i + 1 < l.size(); ++i)
            if (is_barrier(l[i]) && switch_write(l[i - 1]) &&
                std::holds_alternative<bootfs::payload_write>(l[i + 1]))
                l.erase(l.begin() + static_cast<long>(i));
    };

    // The superblock's fields after the magic zeroed, and made durable, before it is written.
    const step_edit superblock_in_two = [&](steps& l) {
        auto at = std::find_if(l.begin(), l.end(), writes(bootfs::write_part::superblock));
        const bootfs::bytes_write zeros{8, bytes_t(8, 0), bootfs::write_part::superblock};
        l.insert(at, {zeros, bootfs::barrier{}});
    };

    conf_spec before = with_lists({0, 1}, 3), new_kernel = before, renamed = before;
    conf_spec new_id = before;
    new_id.device_id = "board-2";
    new_kernel.image_files["kernel2"] = std::string(1500, 'n');
    new_kernel.slots[0].images["linux"] = "kernel2";
    renamed.slots[1].name = "another name";
    renamed.slots[1].bootargs = std::string(700, 'b');

    cut_report r = cut_full_write(before, new_kernel, 1, first_barrier_after_payloads);
    EXPECT_TRUE(r.failure) << "the full write's first barrier after the payloads";
    r = cut_update(before, new_kernel, 1, no_payload_barrier).report;
    EXPECT_TRUE(r.failure) << "the update's payload barrier dropped";
    r = cut_update(before, renamed, 1, block_with_magic).report;
    EXPECT_TRUE(r.failure) << "a block written whole with its magic";
    r = cut_update(before, new_id, 1, superblock_in_two).report;
    EXPECT_TRUE(r.failure) << "the superblock's version zeroed before it is written";

    // The rescue slot takes slot 0's kernel, and slot 0's new one fits only in the range the
    // rescue slot's old kernel frees.
    const rescue_upgrade rescue;
    const bytes_t& tight = rescue.card;
    const conf_spec& upgraded = rescue.upgraded;
    const update_cut reused = cut_update(tight, upgraded, 1);
    ASSERT_TRUE(reused.written);
    EXPECT_FALSE(reused.report.failure) << *reused.report.failure;
    ASSERT_GT(copies_into_freed_ranges(reused.change, tight), 0u)
        << "the new kernel does not go where the old one was";
    r = cut_update(tight, upgraded, 1, no_barrier_before_copy).report;
    EXPECT_TRUE(r.failure) << "a copy into a freed range before the barrier that freed it";
    // Unchanged, the same lists pass.
    EXPECT_FALSE(cut_full_write(before, new_kernel, 1).failure);
    EXPECT_FALSE(cut_update(before, new_kernel, 1).report.failure);
    EXPECT_FALSE(cut_update(before, renamed, 1).report.failure);
    EXPECT_FALSE(cut_update(before, new_id, 1).report.failure);
}

// Other tools' magics, zeroed where a forced write found them after its superblock, keep the
// promise of the write they end, and are gone once it is complete. The payloads in the steps
// stand for the bytes the partition holds; the magics lie past them, at the device's end.
TEST(CrashModel, ZerosOfForeignMagicsKeepThePromiseOfTheirWrite) {
    const std::vector<bootfs::payload_range> magics{{card_size - 65536, 4}, {card_size - 512, 6}};
    const step_edit wipe = [&](std::vector<bootfs::write_step>& l) {
        std::vector<bootfs::payload_range> held{{0, bootfs::data_space_start}};
        for (const bootfs::write_step& st : l)
            if (const auto* w = std::get_if<bootfs::payload_write>(&st))
                held.push_back({w->offset, w->length});
        bootfs::add_wipe_steps(l, magics, held);
    };
    auto zeroed = [&](const bytes_t& card) {
        return std::all_of(magics.begin(), magics.end(), [&](const bootfs::payload_range& m) {
            return std::all_of(card.begin() + static_cast<long>(m.offset),
                               card.begin() + static_cast<long>(m.end()),
                               [](std::uint8_t b) { return b == 0; });
        });
    };
    for (std::uint32_t seed : crash_seeds()) {
        SCOPED_TRACE("replay with KELVO_SEED=" + std::to_string(seed));
        conf_maker make(seed);
        const conf_spec before = make.fresh();
        conf_spec after = make.fresh();
        scratch dir;
        const bytes_t old = old_card(before, dir, seed);
        ASSERT_FALSE(zeroed(old)) << "the garbage under the magics is not all zeros";
        after.write(dir / "new");
        memory_device dev(old);
        full_write(dev, dir / "new", wipe);
        EXPECT_TRUE(zeroed(dev.current()));
        const version old_v(old), new_v(dev.current());
        const cut_report r =
            judge_cuts(old, dev.intervals(), full_write_judge(old_v, new_v), {.seed = seed});
        EXPECT_FALSE(r.failure) << *r.failure;

        make.change(after);
        update_cut u = cut_update(old, after, seed, wipe);
        if (!u.written) continue;
        EXPECT_TRUE(zeroed(u.card));
        EXPECT_FALSE(u.report.failure) << *u.report.failure;
    }
}

// ---- moves, the last configuration, the put-back, and stops that resume ------------------

// A device that acknowledges the writes at one offset without making them, as a card that lies
// about its writes does; every other call goes to the device in memory.
class lying_device final : public os::device {
  public:
    lying_device(memory_device& inner, std::uint64_t at) : inner_(inner), at_(at) {}
    std::uint64_t size() const override { return inner_.size(); }
    os::read_result read_at(void* buf, std::size_t len, std::uint64_t offset) override {
        return inner_.read_at(buf, len, offset);
    }
    int write_at(const void* buf, std::size_t len, std::uint64_t offset) override {
        return offset == at_ ? 0 : inner_.write_at(buf, len, offset);
    }
    os::copy_result copy_from(int src, std::uint64_t src_offset, std::uint64_t offset,
                              std::uint64_t max) override {
        return inner_.copy_from(src, src_offset, offset, max);
    }
    os::copy_result copy_to(int dst, std::uint64_t dst_offset, std::uint64_t offset,
                            std::uint64_t max) override {
        return inner_.copy_to(dst, dst_offset, offset, max);
    }
    int flush() override { return inner_.flush(); }
    int truncate(std::uint64_t length) override { return inner_.truncate(length); }

  private:
    memory_device& inner_;
    std::uint64_t at_;
};

// The range of a configuration's kernel.
bootfs::payload_range kernel_of(const bootfs::position& p) {
    for (const bootfs::image_entry& i : p.images)
        if (i.letter == 'L') return i.payload;
    return {};
}

// A configuration of one slot with its kernel, firmware and device tree, each of whole sectors
// and bytes of its own.
conf_spec one_slot(int no, const std::string& kernel, std::size_t kernel_sectors) {
    conf_spec c;
    c.image_files = {{kernel, std::string(kernel_sectors * 512, kernel.back())},
                     {"atf", std::string(1024, 'a')},
                     {"dtb", std::string(1024, 'd')}};
    c.slots[no] = {"board", "", {{"linux", kernel}, {"atf", "atf"}, {"dtb", "dtb"}}};
    return c;
}

// The card after slot 0, whose kernel of two sectors lay after the firmware and the device tree,
// was removed: those two, two free sectors, slot 1's kernel of one sector, and two free sectors.
// The new kernel of slot 1, of three sectors, fits only once the old one, which no file holds
// any more, is copied out of the way on the card.
struct moved_on_the_card {
    scratch dir;
    bytes_t card;
    conf_spec next = one_slot(1, "k3", 3);

    moved_on_the_card() {
        conf_spec first = one_slot(1, "k1", 1);
        first.image_files["k0"] = std::string(1024, '0');
        first.slots[0] = {"gone", "", {{"linux", "k0"}, {"atf", "atf"}, {"dtb", "dtb"}}};
        const bytes_t day0 = old_card(first, dir, 1, bootfs::data_space_start + 9 * 512);
        const update_cut removed = cut_update(day0, one_slot(1, "k1", 1), 1);
        EXPECT_TRUE(removed.written && !removed.report.failure);
        card = removed.card;
        next.write(dir / "new");
    }
    // The card copy of the plan: the ranges it copies from and to.
    static std::optional<std::pair<std::uint64_t, std::uint64_t>>
    card_copy(const bootfs::update_plan& u) {
        for (const bootfs::update_action& a : u.actions)
            if (a.what == bootfs::update_action::type::move)
                return std::pair(*a.moved_from, a.offset);
        return std::nullopt;
    }
};

TEST(CrashModel, AMoveOfBytesOnlyTheCardHoldsKeepsEveryConfigurationOldOrNew) {
    moved_on_the_card m;
    const update_cut u = cut_update(m.card, m.next, 1);
    ASSERT_TRUE(u.written);
    EXPECT_FALSE(u.report.failure) << *u.report.failure;
    ASSERT_TRUE(moved_on_the_card::card_copy(u.change)) << "no range was copied on the card";
    EXPECT_EQ(kernel_of(version(u.card).map.positions[1]).length, 3u * 512);

    // Without the barrier between the copy and the switch to it, a cut can leave the position
    // naming a copy that never reached storage.
    const step_edit no_barrier = [](std::vector<bootfs::write_step>& l) {
        for (std::size_t i = 0; i + 1 < l.size(); ++i)
            if (std::holds_alternative<bootfs::barrier>(l[i]) &&
                std::holds_alternative<bootfs::card_check>(l[i + 1]))
                l.erase(l.begin() + static_cast<long>(i));
    };
    EXPECT_TRUE(cut_update(m.card, m.next, 1, no_barrier).report.failure)
        << "a card copy named before its barrier";
}

// A card that acknowledges the card copy's write without making it: the copy read back from
// storage differs from the range it came from, and the run ends there, before anything names the
// copy. Without the read-back, the position would be switched to bytes the card does not hold.
TEST(CrashModel, ACardCopyThatReadsBackWrongEndsTheRunBeforeAnythingNamesIt) {
    moved_on_the_card m;
    bootfs::update_plan planned;
    {
        memory_device probe(m.card);
        ASSERT_TRUE(update(probe, m.dir / "new", {}, &planned));
    }
    const auto copy = moved_on_the_card::card_copy(planned);
    ASSERT_TRUE(copy);
    for (bool checked : {true, false}) {
        SCOPED_TRACE(checked ? "read back" : "the read-back left out");
        const step_edit no_check = [&](std::vector<bootfs::write_step>& l) {
            if (!checked)
                std::erase_if(l, [](const auto& st) {
                    return std::holds_alternative<bootfs::card_check>(st);
                });
        };
        memory_device dev(m.card);
        lying_device lying(dev, copy->second);
        std::string said;
        try {
            update_through(lying, dev.current(), m.dir / "new", no_check);
        } catch (const compiler_exit& e) {
            said = e.what();
        }
        const version old_v(m.card);
        const cut_report r = judge_cuts(m.card, dev.intervals(),
                                        update_judge(old_v, version(dev.current())), {.seed = 1});
        if (checked) {
            EXPECT_NE(said.find("ERROR: verification failed at byte " +
                                std::to_string(copy->second) + " of the partition"),
                      std::string::npos)
                << said;
            EXPECT_TRUE(std::equal(m.card.begin(), m.card.begin() + bootfs::data_space_start,
                                   dev.current().begin()))
                << "a position was switched";
            EXPECT_FALSE(r.failure) << *r.failure;
        } else {
            // The run ends as if all went well, past a moment in which slot 1 named bytes that
            // neither version has.
            EXPECT_EQ(said, "");
            EXPECT_TRUE(r.failure) << "the judge sees no state naming the lost copy";
        }
    }
}

// Two kernels to one, with the version in the slot's name: slot 0's name and kernel change, so
// it goes through its moment without a magic, and slot 1 goes. Slot 0 switches while another
// configuration is marked, slot 1 or a copy of slot 0 in a free position, so the card always
// has a configuration to boot.
TEST(CrashModel, TwoKernelsToOneKeepAConfigurationMarkedAtEveryStop) {
    auto kernels = [](std::initializer_list<int> versions) {
        conf_spec c;
        c.image_files = {{"atf", std::string(3000, 'a')}, {"dtb", std::string(900, 'd')}};
        int slot = 0;
        for (int v : versions) {
            const std::string k = "vmlinuz-6.1." + std::to_string(v);
            const std::string i = "initrd.img-6.1." + std::to_string(v);
            c.image_files[k] = std::string(20000, static_cast<char>('k' + v));
            c.image_files[i] = std::string(30000, static_cast<char>('i' + v));
            c.slots[slot] = {"Debian 6.1." + std::to_string(v) + (slot ? " (previous)" : ""),
                             "root=/dev/mmcblk0p2 ro quiet",
                             {{"linux", k}, {"initramfs", i}, {"atf", "atf"}, {"dtb", "dtb"}}};
            ++slot;
        }
        return c;
    };
    const update_cut u = cut_update(kernels({2, 1}), kernels({3}), 1);
    ASSERT_TRUE(u.written);
    EXPECT_FALSE(u.report.failure) << *u.report.failure;
    bool window = false;
    for (const bootfs::update_action& a : u.change.actions)
        window = window || (a.what == bootfs::update_action::type::switch_position &&
                            a.position->block() == 1 && a.how == bootfs::switch_kind::whole);
    EXPECT_TRUE(window) << "slot 0 switches in one sector: the case tests nothing";
}

// A failed --verify after an update in which the rescue slot took slot 0's kernel and the new
// kernel went into the range the rescue slot's old one freed: slot 0 goes back to its old
// version, whose kernel is intact; the rescue slot's old version names the range the new kernel
// now fills, and it is unmarked, not put back. Every state of the put-back is judged: each marked
// position names bytes of its old or its new version.
TEST(CrashModel, APutBackRestoresWhatIsIntactAndUnmarksWhatTheUpdateWroteOver) {
    const rescue_upgrade rescue;
    const bytes_t& tight = rescue.card;
    const update_cut u = cut_update(tight, rescue.upgraded, 1);
    ASSERT_TRUE(u.written);
    ASSERT_GT(copies_into_freed_ranges(u.change, tight), 0u);
    const version old_v(tight), new_v(u.card);
    const bootfs::payload_range k2 = kernel_of(new_v.map.positions[0]);
    const std::vector<bootfs::position_no> wrong{new_v.map.positions[0].no,
                                                 new_v.map.positions[1].no};
    std::vector<bootfs::put_back> told;
    const auto steps = bootfs::put_back_steps(u.change, wrong, std::vector{k2}, &told);
    ASSERT_EQ(told.size(), 2u);
    EXPECT_TRUE(told[0].restored) << "slot 0's old kernel is intact";
    EXPECT_FALSE(told[1].restored) << "the rescue slot's old kernel was written over";
    memory_device dev(u.card);
    ok(conf::carry_out_quietly(steps, dev));
    const version back(dev.current());
    EXPECT_EQ(back.map.positions[0].kind, bootfs::position_kind::configuration);
    EXPECT_EQ(kernel_of(back.map.positions[0]), kernel_of(old_v.map.positions[0]));
    EXPECT_NE(back.map.positions[1].kind, bootfs::position_kind::configuration);
    const judge each_old_new_or_unmarked = [&](const cut_state& st,
                                               std::size_t) -> std::optional<std::string> {
        const bootfs::partition_map m = decode(st.metadata(), st.size());
        if (m.magic != bootfs::sb_magic) return "the superblock is unmarked";
        for (bootfs::position_no i : bootfs::all_positions()) {
            const auto& p = m.positions[i.index()];
            if (marked(p) && !is_version_of(p, st, old_v.map.positions[i.index()], old_v) &&
                !is_version_of(p, st, new_v.map.positions[i.index()], new_v) &&
                std::find(wrong.begin(), wrong.end(), i) == wrong.end())
                return position_name(i) + " is neither its old nor its new version";
            if (marked(p) && std::find(wrong.begin(), wrong.end(), i) != wrong.end() &&
                !is_version_of(p, st, old_v.map.positions[i.index()], old_v) &&
                p.block != new_v.map.positions[i.index()].block)
                return position_name(i) + " is marked over a block of neither version";
        }
        return {};
    };
    const cut_report r = judge_cuts(u.card, dev.intervals(), each_old_new_or_unmarked, {.seed = 1});
    EXPECT_FALSE(r.failure) << *r.failure;
    EXPECT_GT(r.states, 3u);
}

// Whether the card means what the finished card means: each position its new version.
std::string means_the_finished_card(const bytes_t& card, const version& finished) {
    const version v(card);
    const cut_state st(bytes_t(card.begin(), card.begin() + bootfs::data_space_start), v.image, {});
    for (bootfs::position_no i : bootfs::all_positions())
        if (!is_version_of(v.map.positions[i.index()], st, finished.map.positions[i.index()],
                           finished))
            return position_name(i) + " differs from a full write";
    return "";
}

// Every stop resumes: each state that a cut can leave during an update is read back as the next
// run reads it, updated with the same configuration, and the card then means what a full write
// of it means. Rows: a daily upgrade on a card one sector above the least room it needs, and the
// card of 560 KiB holding day 2 updated to day 3, which brings a new kernel and firmware.
TEST(CrashModel, EveryStopOfAnUpdateResumesAndEndsAsAFullWrite) {
    struct row {
        const char* what;
        daily_job job;
        int day;                 // the day updated to
        std::uint64_t card_size; // 0: a sector above the least room the update needs
    };
    const row rows[] = {
        {"a sector above the least room",
         {"two pairs", 0, {6000, 8000}, {5000, 7000}, 2, 5, 7, 0, 0},
         4,
         0},
        {"560 KiB, day 2 to day 3",
         {"two pairs", 0, {90000, 110000}, {100000, 120000}, 2, 3, 0, 0, 0},
         3,
         560 * 1024},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.what);
        daily_upgrades up(r.job, 1);
        conf_spec before = up.next();
        for (int day = 2; day < r.day; ++day)
            before = up.next();
        const conf_spec after = up.next();
        scratch dir;
        after.write(dir / "new");
        std::uint64_t size = r.card_size;
        if (size == 0) {
            // The least room, from the refusal on a card that holds the day before and no more.
            before.write(dir / "old");
            memory_device probe(old_card(before, dir, 1, 1 << 20));
            const std::uint64_t full = version(probe.current()).map.data_end;
            // The least room: the card that holds the day before and no more, where the update
            // fits that, else the room its refusal names.
            size = bootfs::next_payload_offset(full, 0);
            memory_device refused(old_card(before, dir, 1, size));
            try {
                update(refused, dir / "new");
            } catch (const compiler_exit& e) {
                const auto figures = room_refused(e.what());
                ASSERT_TRUE(figures) << e.what();
                size = bootfs::data_space_start + figures->first;
            }
            size += bootfs::sector_size;
        }
        const bytes_t card = old_card(before, dir, 1, size);
        memory_device dev(card);
        ASSERT_TRUE(update(dev, dir / "new"));
        const version finished(dev.current());
        std::size_t resumed = 0;
        const judge resumes = [&](const cut_state& st, std::size_t) -> std::optional<std::string> {
            bytes_t stopped = st.bytes(0, st.size());
            std::copy(st.metadata().begin(), st.metadata().end(), stopped.begin());
            memory_device again(stopped);
            try {
                update(again, dir / "new");
            } catch (const compiler_exit& e) {
                return std::string("the next run ends: ") + e.what();
            }
            ++resumed;
            if (auto d = means_the_finished_card(again.current(), finished); !d.empty()) return d;
            return {};
        };
        const cut_report cut = judge_cuts(card, dev.intervals(), resumes,
                                          {.exhaustive = 32, .sampled = 16, .seed = 1});
        EXPECT_FALSE(cut.failure) << *cut.failure;
        EXPECT_GT(resumed, 5u);
    }
}

} // namespace
} // namespace kt
