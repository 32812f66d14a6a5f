// Another user who can write where the new directory is made swaps one of the export's
// directories for a link to a victim directory, between its creation and its use. The export
// then fails cleanly or finishes inside the directories it made; the victim stays as it was.

#include "harness.h"
#include "partition_builder.h"

#include <gtest/gtest.h>

namespace kt {
namespace {

constexpr std::uint32_t L = 'L', S = 'S';
constexpr std::uint32_t at = bootfs::data_space_start;

// Regular files below root by their names alone, without following a link: wherever the swaps
// moved the export's directories, its files must be among these.
std::map<std::string, std::string> files_by_name(const fs::path& root) {
    std::map<std::string, std::string> found;
    for (const auto& e : fs::recursive_directory_iterator(root))
        if (e.is_regular_file() && !e.is_symlink())
            found[e.path().filename().string()] = read_file(e.path());
    return found;
}

struct swap_case {
    const char* what;
    const char* conf_dir; // as the user names it
    const char* before;   // the file whose opening the swap comes just before
    const char* swap;     // shell command, run in the scratch directory
    const char* landed;   // where the export's files are afterwards; empty for a failed run
    std::string err;      // standard error of a failed run
};

TEST(UnconfRace, SwappedDirectoriesNeverRedirectTheExport) {
    if (testing_arm64()) GTEST_SKIP() << "the swap is injected into the host build only";
    scratch_dir dir;
    partition_builder()
        .device_id("raced")
        .conf(0, "a", "", {{L, at, 4}, {S, at + 512, 2}})
        .files(1, {{"f", at + 1024, 3}})
        .put(at, "KERN")
        .put(at + 512, "SP")
        .put(at + 1024, "FFF")
        .write(dir / "part.img");
    ASSERT_EQ(run_unconf({"reference", "part.img"}, dir.path()).status, 0);
    const auto exported = files_by_name(dir / "reference");
    ASSERT_EQ(exported.size(), 4u); // boot.conf, linux-0.img, splash-0.img, f

    const swap_case cases[] = {
        {"the new directory, before it is opened", "out", "out#1",
         "mv out out.moved && ln -s victim out", "",
         sys_error("can't chdir to conf dir\n", ENOTDIR)},
        {"the new directory named with a trailing slash", "out/", "out#1",
         "mv out out.moved && ln -s victim out", "",
         sys_error("can't chdir to conf dir\n", ENOTDIR)},
        {"the new directory, before boot.conf is created", "out", "out/boot.conf",
         "mv out out.moved && ln -s victim out", "out.moved", ""},
        {"the directory above the new one, before the new one is opened", "sub/out", "sub/out#1",
         "mv sub sub.moved && ln -s victim sub", "sub.moved", ""},
        {"files/, before it is opened", "out", "out/files#1",
         "mv out/files out/files.moved && ln -s ../victim out/files", "",
         sys_error("can't mkdir files dir\n", ENOTDIR)},
        {"files/, before a listed file is created", "out", "out/files/f",
         "mv out/files out/files.moved && ln -s ../victim out/files", "out", ""},
        {"splash/, before it is opened", "out", "out/splash#1",
         "mv out/splash out/splash.moved && ln -s ../victim out/splash", "",
         sys_error("can't mkdir splash dir\n", ENOTDIR)},
        {"splash/, before a splash image is created", "out", "out/splash/splash-0.img",
         "mv out/splash out/splash.moved && ln -s ../victim out/splash", "out", ""},
    };
    for (const swap_case& c : cases) {
        SCOPED_TRACE(c.what);
        for (const char* old : {"out", "out.moved", "sub", "sub.moved", "victim"})
            fs::remove_all(dir / old);
        // A directory with no boot.conf of its own, and a subdirectory named like the export.
        fs::create_directories(dir / "victim/out");
        fs::create_directory(dir / "sub");
        write_file(dir / "victim/keep", "precious");
        const auto victim = tree(dir / "victim");

        // Either open call, so that the swap comes however the program opens the file.
        env_list env = with_faults("open|openat@" + std::string(c.before) + ":run");
        env.push_back(std::string("KELVO_FAULT_RUN=") + c.swap);
        run_result r = run_unconf({c.conf_dir, "part.img"}, dir.path(), env);
        EXPECT_EQ(tree(dir / "victim"), victim);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, c.err);
        if (*c.landed == '\0') {
            EXPECT_EQ(r.status, 1);
        } else {
            EXPECT_EQ(r.status, 0);
            EXPECT_EQ(files_by_name(dir / c.landed), exported);
        }
    }
}

} // namespace
} // namespace kt
