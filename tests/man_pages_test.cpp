// The manual pages: they render cleanly, and each program's page lists every message that the
// program can print, so a new or reworded message cannot go undocumented.

#include "harness.h"

#include <gtest/gtest.h>

#include <regex>
#include <stdexcept>
#include <string>
#include <vector>

namespace kt {
namespace {

const fs::path source_dir = KELVO_SOURCE_DIR;
const fs::path man_dir = source_dir / "man";
const char* const pages[] = {"kelvo-conf.1", "kelvo-unconf.1", "kelvo-boot.conf.5",
                             "kelvo-boot-update.8"};

#define SKIP_UNLESS_INSTALLED(tool)                                                                \
    do {                                                                                           \
        if (!installed(tool)) GTEST_SKIP() << tool << " is not installed";                         \
    } while (0)

TEST(ManPages, LintCleanInMandoc) {
    SKIP_UNLESS_INSTALLED("mandoc");
    for (const char* page : pages) {
        run_result r = run_command({"mandoc", "-Tlint", "-Wwarning", (man_dir / page).string()});
        EXPECT_EQ(r.status, 0) << page;
        EXPECT_EQ(r.out + r.err, "") << page;
    }
}

TEST(ManPages, RenderWithoutWarningsInGroff) {
    SKIP_UNLESS_INSTALLED("groff");
    for (const char* page : pages) {
        run_result r = run_command({"groff", "-mandoc", "-ww", "-z", (man_dir / page).string()});
        EXPECT_EQ(r.status, 0) << page;
        EXPECT_EQ(r.out + r.err, "") << page;
    }
}

std::string release_version() {
    std::string version = read_file(source_dir / "VERSION");
    return version.substr(0, version.find_first_of(" \t\r\n"));
}

// A release that bumps VERSION and forgets the pages fails here.
TEST(ManPages, OsLineNamesTheRelease) {
    const std::string version = release_version();
    ASSERT_FALSE(version.empty());
    for (const char* page : pages) {
        std::string text = read_file(man_dir / page);
        std::size_t at = text.find("\n.Os");
        ASSERT_NE(at, std::string::npos) << page << " has no .Os line";
        std::string line = text.substr(at + 1, text.find('\n', at + 1) - at - 1);
        EXPECT_EQ(line, ".Os kelvo-conf " + version) << page;
    }
}

// Both renderers head the page with its volume alone and end it with the project and its
// version, never with the system the pages were written on.
TEST(ManPages, HeaderAndFooterNameTheProject) {
    SKIP_UNLESS_INSTALLED("mandoc");
    SKIP_UNLESS_INSTALLED("groff");
    const std::string os = "kelvo-conf " + release_version();
    for (const char* page : pages) {
        const std::string path = (man_dir / page).string();
        const std::vector<std::string> renderers[] = {
            {"mandoc", "-Tascii", path},
            {"groff", "-mandoc", "-Tascii", "-P-cbu", path},
        };
        for (const std::vector<std::string>& argv : renderers) {
            SCOPED_TRACE(argv[0] + " " + page);
            run_result r = run_command(argv);
            ASSERT_EQ(r.status, 0);
            std::string text = r.out;
            while (text.ends_with("\n"))
                text.pop_back();
            std::string header = text.substr(0, text.find('\n'));
            std::string footer = text.substr(text.rfind('\n') + 1);
            EXPECT_NE(header.find(" Manual "), std::string::npos) << header;
            EXPECT_EQ(header.find("BSD"), std::string::npos) << header;
            EXPECT_TRUE(footer.starts_with(os + " ") && footer.ends_with(" " + os)) << footer;
        }
    }
}

// The page as a reader sees it, one line per paragraph-sized line, without overstrikes.
std::string rendered(const char* page) {
    run_result r = run_command({"mandoc", "-Tascii", "-Owidth=400", (man_dir / page).string()});
    if (r.status != 0) throw std::runtime_error(std::string("mandoc failed on ") + page);
    std::string plain;
    for (char c : r.out) {
        if (c == '\b' && !plain.empty())
            plain.pop_back();
        else if (c != '\b')
            plain += c;
    }
    return plain;
}

// The messages printed by the sources of a directory: the format strings of every error made
// (failure, no_fit, system_failure) and of every printf, report and warn call, that begin as
// messages do.
std::vector<std::string> messages_of(const fs::path& dir) {
    static const std::regex call(
        R"((?:failure|no_fit|system_failure|printf|report|warn)\(\s*"((?:[^"\\]|\\.)*)\")");
    static const std::regex message("^(ERROR: |WARNING: |can't |Kernel Image ).*");
    std::vector<std::string> found;
    for (const auto& e : fs::recursive_directory_iterator(dir)) {
        if (!e.is_regular_file()) continue;
        std::string text = read_file(e.path());
        for (std::sregex_iterator m(text.begin(), text.end(), call), end; m != end; ++m) {
            std::string format = (*m)[1];
            if (std::regex_match(format, message)) found.push_back(format);
        }
    }
    return found;
}

// A format string as a pattern that matches the page's line for it, where each conversion
// stands for a placeholder word such as "path".
std::regex as_pattern(std::string format) {
    for (std::size_t at; (at = format.find("\\n")) != std::string::npos;)
        format.erase(at, 2);
    // An escaped backslash in the source is one backslash on the page.
    for (std::size_t at = 0; (at = format.find("\\\\", at)) != std::string::npos; ++at)
        format.erase(at, 1);
    std::string pattern;
    for (std::size_t i = 0; i < format.size(); ++i) {
        if (format[i] == '%') {
            std::size_t j = format.find_first_of("sdcuxi", i + 1);
            if (j == std::string::npos)
                throw std::runtime_error("unknown conversion in \"" + format + "\"");
            pattern += ".+";
            i = j;
        } else {
            if (std::string("\\^$.|?*+()[]{}").find(format[i]) != std::string::npos)
                pattern += '\\';
            pattern += format[i];
        }
    }
    return std::regex(pattern);
}

TEST(ManPages, ListEveryMessageOfTheirProgram) {
    SKIP_UNLESS_INSTALLED("mandoc");
    struct case_ {
        const char* page;
        std::vector<const char*> source_dirs;
    };
    const case_ cases[] = {
        {"kelvo-conf.1", {"src/conf", "src/bootfs", "src/cli"}},
        {"kelvo-unconf.1", {"src/unconf", "src/bootfs", "src/cli"}},
    };
    for (const case_& c : cases) {
        std::string page = rendered(c.page);
        std::size_t checked = 0;
        for (const char* dir : c.source_dirs)
            for (const std::string& format : messages_of(source_dir / dir)) {
                EXPECT_TRUE(std::regex_search(page, as_pattern(format)))
                    << c.page << " does not list \"" << format << "\"";
                ++checked;
            }
        EXPECT_GT(checked, 10u) << "no messages found for " << c.page;
    }
}

// The messages of the shell scripts: the texts of their say and die calls and the warnings they
// echo, each a pattern in which a shell expansion stands for a placeholder word.
TEST(ManPages, ListEveryMessageOfTheHooks) {
    SKIP_UNLESS_INSTALLED("mandoc");
    static const std::regex call(R"re((say|die|echo) "((?:[^"\\]|\\.)*)")re");
    static const std::regex expansion(R"(\$\{[^}]*\}|\$[A-Za-z_0-9@*]+)");
    static const std::regex special(R"([.^$|?*+()\[\]{}\\])");
    const std::string page = rendered("kelvo-boot-update.8");
    std::size_t checked = 0;
    for (const auto& e : fs::directory_iterator(source_dir / "src/hooks")) {
        const std::string text = read_file(e.path());
        for (std::sregex_iterator m(text.begin(), text.end(), call), done; m != done; ++m) {
            std::string message = (*m)[2];
            // What else is echoed is a line of boot.conf or the usage; say "$@" passes one on.
            if ((*m)[1] == "echo" && !message.starts_with("kelvo-boot: ")) continue;
            if (message.starts_with("kelvo-boot: ")) message.erase(0, 12);
            if (message == "$@" || message == "$*") continue;
            std::string pattern;
            for (std::sregex_token_iterator
                     part(message.begin(), message.end(), expansion, {-1, 0}),
                 end;
                 part != end; ++part) {
                const std::string piece = *part;
                pattern +=
                    piece.starts_with("$") ? ".+" : std::regex_replace(piece, special, "\\$&");
            }
            EXPECT_TRUE(std::regex_search(page, std::regex(pattern)))
                << "kelvo-boot-update.8 does not list \"" << message << "\" of "
                << e.path().filename().string();
            ++checked;
        }
    }
    EXPECT_GT(checked, 10u) << "no messages found in src/hooks";
}

} // namespace
} // namespace kt
