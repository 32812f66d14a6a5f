#pragma once

// Runs the programs as a user does and inspects what they leave behind.

#include <cstdint>
#include <filesystem>
#include <initializer_list>
#include <map>
#include <string>
#include <vector>

namespace kt {

namespace fs = std::filesystem;

struct run_result {
    int status = -1; // exit status, or -1 when the program did not exit normally
    std::string out;
    std::string err;
};

enum class build {
    under_test, // this build's, or the one the environment names (KELVO_TARGET, KELVO_CONF...)
    host,       // this build's
    arm64,      // the static arm64 build, under its emulator
};

// Runs a program (KELVO_CONF, KELVO_UNCONF or KELVO_ERRTEXT) of a build with the given
// arguments, in the given working directory, with no standard input.
// Environment entries ("NAME=value") added for one run.
using env_list = std::vector<std::string>;

// Where a program's output goes: captured; standard output into a pipe whose reader is gone,
// as with `| head -c 1` once head has exited; or standard error to a terminal (a
// pseudo-terminal whose output is captured as err).
enum class output { captured, closed_pipe, terminal_stderr };

run_result run_program(const char* env_var, const std::vector<std::string>& args,
                       const fs::path& cwd, build which, const env_list& env = {},
                       output out = output::captured);

// Runs any command, found on PATH, the same way.
run_result run_command(std::vector<std::string> argv, const fs::path& cwd = {},
                       const env_list& env = {}, output out = output::captured);

// Whether a command of that name is found on PATH, for tests that need a tool beyond the shell.
bool installed(const std::string& tool);

// Why a test that makes a file of that many bytes must skip: the file-size limit (ulimit -f)
// below it, which would end the test with SIGXFSZ. Empty where the limit allows it.
std::string file_size_limit_refuses(std::uint64_t bytes);

// The environment that makes the host programs meet the given faults (see fault_inject.cpp).
// Only the host build can be made to; the faults of the device are the in-process runner's.
env_list with_faults(const std::string& rules);

// The environment that makes the device of a program run in process meet the given faults
// (see fault_device.h); a "run" rule runs the command.
env_list with_device_faults(const std::string& rules, const std::string& command = "");
// The same with every call of the device listed on standard error.
env_list with_device_trace(const std::string& rules = "");

// Whether this build was configured with an arm64 build beside it, and that build exists.
bool arm64_build_available();
// Whether the arm64 build is the one under test.
bool testing_arm64();
run_result run_conf(const std::vector<std::string>& args, const fs::path& cwd = {},
                    const env_list& env = {}, output out = output::captured);
run_result run_unconf(const std::vector<std::string>& args, const fs::path& cwd = {},
                      const env_list& env = {}, output out = output::captured);
// The programs of the build under test run in process over a device that meets the faults
// with_device_faults names (see fault_run.cpp): the arm64 build's too.
run_result run_conf_in_process(const std::vector<std::string>& args, const fs::path& cwd = {},
                               const env_list& env = {}, output out = output::captured);
run_result run_unconf_in_process(const std::vector<std::string>& args, const fs::path& cwd = {},
                                 const env_list& env = {}, output out = output::captured);

// The C library's text for an error number, as the build under test prints it.
std::string error_text(int errnum);

// The text the system error printer writes for a message and an error number.
std::string sys_error(const std::string& text, int errnum);

// A directory of its own for each test, removed when the test ends.
class scratch_dir {
  public:
    scratch_dir();
    ~scratch_dir();
    scratch_dir(const scratch_dir&) = delete;
    scratch_dir& operator=(const scratch_dir&) = delete;

    const fs::path& path() const { return path_; }
    fs::path operator/(const std::string& rel) const { return path_ / rel; }

  private:
    fs::path path_; // canonical, so that it matches the resolved paths the programs print
};

void write_file(const fs::path& path, const std::string& content);
std::string read_file(const fs::path& path);
std::string read_file(const fs::path& path, std::uint64_t offset, std::size_t length);

// Everything below a directory: files with their content, directories marked "/".
std::map<std::string, std::string> tree(const fs::path& root);

// The part of a program's output from the first `from` up to the first `to` after it: one
// section of a report. Throws where either is missing.
std::string section(const std::string& out, const std::string& from, const std::string& to);

// The text without the blanks (spaces and tabs) at either end.
std::string trimmed(const std::string& s);

// A string of n bytes with a repeating, position-dependent pattern, so misplaced bytes show.
std::string pattern(std::size_t n, unsigned seed = 1);

// n bytes that begin as a flattened device tree does (its magic), then a pattern: what a dtb
// must look like for the compiler not to warn and the listing not to find fault.
std::string device_tree(std::size_t n, unsigned seed = 1);

// A size-limited tmpfs mounted for one test, where mounting is permitted (as root).
class small_tmpfs {
  public:
    small_tmpfs(const fs::path& where, const char* size);
    ~small_tmpfs();
    small_tmpfs(const small_tmpfs&) = delete;
    small_tmpfs& operator=(const small_tmpfs&) = delete;
    bool mounted() const { return mounted_; }

  private:
    fs::path where_;
    bool mounted_ = false;
};

// An overlay mounted for one test, where mounting is permitted (as root): below `where`, the
// directories lower, upper and work, and merged, which shows upper over lower.
class overlay_mount {
  public:
    // options: more mount options, each after a comma (",metacopy=on").
    explicit overlay_mount(const fs::path& where, const std::string& options = "");
    ~overlay_mount();
    overlay_mount(const overlay_mount&) = delete;
    overlay_mount& operator=(const overlay_mount&) = delete;
    // Empty where it is mounted, else why not.
    const std::string& why_not() const { return why_not_; }
    fs::path lower() const { return where_ / "lower"; }
    fs::path upper() const { return where_ / "upper"; }
    fs::path merged() const { return where_ / "merged"; }

  private:
    fs::path where_;
    std::string why_not_;
};

// A directory mounted again at a second place for one test, where mounting is permitted (as
// root): one directory by two paths.
class bind_mount {
  public:
    bind_mount(const fs::path& from, const fs::path& where);
    ~bind_mount();
    bind_mount(const bind_mount&) = delete;
    bind_mount& operator=(const bind_mount&) = delete;
    // Empty where it is mounted, else why not.
    const std::string& why_not() const { return why_not_; }

  private:
    fs::path where_;
    std::string why_not_;
};

// A loop device over a file, standing in for a card, where the machine offers them (as root);
// partitioned makes the kernel read the file's partition table. Detached at the end.
class loop_device {
  public:
    explicit loop_device(const fs::path& backing, bool partitioned = false);
    // Over size bytes of the file from offset: a second name for bytes that another loop device
    // or one of its partitions shows.
    loop_device(const fs::path& backing, std::uint64_t offset, std::uint64_t size);
    ~loop_device();
    loop_device(const loop_device&) = delete;
    loop_device& operator=(const loop_device&) = delete;
    const std::string& device() const { return device_; } // empty where none could be set up

  private:
    std::string device_;
};

// Partition 1 of a loop device, added by hand at a start and length in sectors: the kernel may
// read no partition table of a loop device. Removed again before the device is detached, which
// would not remove it.
class added_partition {
  public:
    added_partition(const std::string& disk, std::uint64_t start, std::uint64_t sectors);
    ~added_partition();
    added_partition(const added_partition&) = delete;
    added_partition& operator=(const added_partition&) = delete;
    const std::string& device() const { return device_; } // empty where none could be added

  private:
    std::string disk_, device_;
    bool added_ = false;
};

// Creates dir/boot.conf with the text and an empty dir/files, and returns dir.
fs::path make_conf_dir(const fs::path& dir, const std::string& boot_conf);

// The smallest complete configuration: slot 0, named "a", with its three required images in
// the files k, a and d (patterns 1 and 2, and a device tree of pattern 3, of the given sizes).
inline const std::string minimal_slot = "no = 0\nname = a\nlinux = k\natf = a\ndtb = d\n";
struct minimal_sizes {
    std::size_t kernel = 4096;
    std::size_t atf = 100;
    std::size_t dtb = 100;
};
// Writes the minimal configuration into dir, with an empty dir/files, and returns dir.
fs::path make_minimal_conf(const fs::path& dir, minimal_sizes sizes = {});

} // namespace kt
