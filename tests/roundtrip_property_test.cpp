// Random valid configurations compile into partitions that survive export and compile again
// with their content, and whose only findings are those the compiler warned of: images that
// are empty or of the wrong kind for their key.
// Every run checks the same cases: a fixed list of seeds, each one configuration. To explore,
// KELVO_SEED=N checks seeds N, N+1... instead, KELVO_CASES=M of them (default 1); a failure
// names its seed for replay.

#include "harness.h"
#include "partition_content.h"
#include "random_source.h"

#include <gtest/gtest.h>
#include <random>
#include <regex>
#include <set>
#include <sstream>

namespace kt {
namespace {

class generator : public random_source {
  public:
    using random_source::random_source;

    std::string payload() {
        std::string body = pattern(static_cast<std::size_t>(between(0, 6000)),
                                   static_cast<unsigned>(between(1, 1 << 30)));
        switch (between(0, 5)) {
        case 0:
            return std::string("\x27\x05\x19\x56", 4) + pattern(60, 7) + body; // uImage
        case 1: {
            std::string hdr(64, '\0'); // arm64 kernel Image
            hdr.replace(56, 4, "ARMd");
            hdr[9] = static_cast<char>(between(0, 255));
            return hdr + body;
        }
        case 2:
            return "";
        case 3:
            return std::string("\xd0\x0d\xfe\xed", 4) + body; // device tree
        default:
            return body;
        }
    }
};

// Writes a random configuration directory.
void make_random_conf(generator& g, const fs::path& conf) {
    make_conf_dir(conf, "");
    std::vector<std::string> images;
    for (int i = g.between(3, 12); i > 0; --i) {
        std::string name = "img" + std::to_string(images.size());
        write_file(conf / name, g.payload());
        images.push_back(name);
    }
    auto any_image = [&] {
        return images[static_cast<std::size_t>(g.between(0, int(images.size()) - 1))];
    };

    std::string text;
    if (g.chance(70)) text += "device_id = " + g.text(g.between(1, 31)) + "\n";
    std::vector<int> slots(32);
    for (int i = 0; i < 32; ++i)
        slots[static_cast<std::size_t>(i)] = i;
    for (std::size_t i = slots.size() - 1; i > 0; --i) // std::shuffle differs between libraries
        std::swap(slots[i], slots[static_cast<std::size_t>(g.between(0, static_cast<int>(i)))]);
    slots.resize(static_cast<std::size_t>(g.between(0, g.chance(20) ? 32 : 8)));
    for (int slot : slots) {
        text += "no = " + std::to_string(slot) + "\n";
        text += "\tname = " + g.text(g.chance(30) ? g.between(90, 200) : g.between(1, 20)) + "\n";
        if (g.chance(80))
            text +=
                "\tbootargs = " + g.text(g.chance(30) ? g.between(1800, 4000) : g.between(1, 80)) +
                "\n";
        for (const bootfs::image_type& row : bootfs::image_types)
            if (!row.optional || g.chance(50))
                text += "\t" + std::string(row.conf_var) + " = " + any_image() + "\n";
    }
    write_file(conf / "boot.conf", text);

    std::set<std::string> names;
    int n_files = g.chance(15) ? g.between(300, 400) : g.between(0, 60);
    while (static_cast<int>(names.size()) < n_files) {
        std::string name = g.file_name();
        if (!names.insert(name).second) continue;
        if (g.chance(10))
            fs::create_symlink("../" + any_image(), conf / "files" / name); // also an image
        else
            write_file(conf / "files" / name, g.payload().substr(0, 700));
    }
}

// The round trip loses blanks at either end of a text, as the compiler trims what it reads;
// a cut to the field's width can leave one at the end.
content within_round_trip_limits(content c) {
    c.device_id = trimmed(c.device_id);
    for (auto& [slot, s] : c.slots) {
        s.name = trimmed(s.name);
        s.args = trimmed(s.args);
    }
    return c;
}

// Where the compiler warned of an image's content, by slot and key, and the same of the
// listing's findings; a finding of any other kind stands as it is.
std::multiset<std::string> content_warnings(const std::string& report) {
    static const std::regex warning(R"(^WARNING: no=(\d+): (\w+) ')");
    std::multiset<std::string> found;
    std::istringstream lines(report);
    for (std::string line; std::getline(lines, line);) {
        std::smatch m;
        if (std::regex_search(line, m, warning))
            found.insert("no=" + m[1].str() + " " + m[2].str());
        if (line.ends_with(" defines no configuration")) found.insert("no configuration");
    }
    return found;
}

std::multiset<std::string> listed_findings(const std::string& listing) {
    static const std::regex content(
        R"(^  (?:empty-image|wrong-kind): no=(\d+) image \d+ \((\w+)\))");
    std::multiset<std::string> found;
    std::istringstream lines(listing.substr(listing.find("\nfindings:")));
    for (std::string line; std::getline(lines, line);) {
        if (line.empty() || line.starts_with("findings:")) continue;
        std::smatch m;
        if (std::regex_search(line, m, content))
            found.insert("no=" + m[1].str() + " " + m[2].str());
        else if (line == "  no-configuration: the partition holds no configuration")
            found.insert("no configuration");
        else
            found.insert(line);
    }
    return found;
}

TEST(RoundTripProperty, RandomConfigurationsKeepTheirContent) {
    for (const std::uint32_t seed : seeds_to_check(40)) {
        SCOPED_TRACE("replay with KELVO_SEED=" + std::to_string(seed));
        scratch_dir dir;
        generator g(seed);
        make_random_conf(g, dir / "conf");

        run_result first = run_conf({(dir / "conf").string(), (dir / "first.img").string()});
        ASSERT_EQ(first.status, 0) << first.out.substr(0, 2000);
        run_result listed = run_unconf({"--list", (dir / "first.img").string()});
        const auto warned = content_warnings(first.out);
        EXPECT_EQ(listed.status, warned.empty() ? 0 : 1);
        EXPECT_EQ(listed_findings(listed.out), warned)
            << listed.out.substr(listed.out.find("\nfindings:"));
        run_result exported =
            run_unconf({(dir / "exported").string(), (dir / "first.img").string()});
        ASSERT_EQ(exported.status, 0) << exported.out;
        ASSERT_EQ(exported.out, "");
        run_result second = run_conf({(dir / "exported").string(), (dir / "second.img").string()});
        ASSERT_EQ(second.status, 0) << second.out.substr(0, 2000);
        content before = within_round_trip_limits(read_content(dir / "first.img"));
        content after = read_content(dir / "second.img");
        ASSERT_TRUE(after == before) << first_difference(before, after);
    }
}

} // namespace
} // namespace kt
