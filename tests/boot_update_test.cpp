// kelvo-boot-update and its hooks, run as the package manager runs them: the hooks with their
// arguments and DEB_MAINT_PARAMS, standard output a pipe that must stay empty, the settings in a
// file of the test's own, and a loop device for the card. Each run has a mount namespace of its
// own, in which the test's directories stand for /var/lib, /run, /etc/default, /etc/fstab,
// /etc/machine-id and os-release, so that the programs' fixed paths are the test's, and a PATH
// of the test's own that holds the system's tools by name but no system directory, so that a
// kelvo-boot package installed on the machine is never run in the test's place.

#include "harness.h"
#include "json_reader.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <functional>
#include <map>
#include <optional>
#include <ostream>
#include <random>
#include <string>
#include <unistd.h>
#include <utility>
#include <vector>

namespace kt {
namespace {

// The hooks run straight from the source tree, not from an installed package.
const fs::path source_dir = KELVO_SOURCE_DIR;
const fs::path hooks = source_dir / "src/hooks";
const std::string postinst = (hooks / "kernel-postinst").string();
const std::string postrm = (hooks / "kernel-postrm").string();
const std::string initramfs_hook = (hooks / "initramfs-post-update").string();
const std::string kernel_install = (hooks / "90-kelvo-boot.install").string();

const char* const os_name = "Kelvo Test OS 1";
const char* const default_args = "root=UUID=0a1b2c3d ro quiet";
const std::size_t card_size = 4u << 20;
const char* const machine_id = "0f1e2d3c4b5a69788796a5b4c3d2e1f0\n";

// What the scripts run, each linked by name into the test's PATH.
const char* const tools[] = {
    "sh",  "cat",  "mkdir",     "rm",   "mv",    "ln",    "mktemp", "sed",      "grep",
    "awk", "head", "tr",        "stat", "id",    "flock", "blkid",  "readlink", "sort",
    "wc",  "cut",  "sha256sum", "date", "chmod", "touch", "sleep",  "env",      "linux-version"};

// A random name, so that no other test's disk has the same PARTUUID or PARTLABEL.
std::string random_hex() {
    std::random_device random;
    char id[9];
    std::snprintf(id, sizeof id, "%08x", random() | 0x10000000u);
    return id;
}

// The device_id that kelvo-boot-update derives from the test's machine-id.
std::string machine_device_id() {
    if (!fs::exists("/etc/machine-id")) return "";
    run_result r = run_command(
        {"sh", "-c", "printf 'kelvo-boot device_id\\n%s' \"$0\" | sha256sum | cut -c 1-31",
         machine_id});
    return r.out.substr(0, 31);
}

// A card: a loop device over a blank file, or partition 1 of a partitioned one.
struct card_device {
    // Partitioned with the label and the partition's name given ("dos" and none, or "gpt"
    // and a PARTLABEL). False where none could be set up.
    bool make(const fs::path& file, bool partitioned, const std::string& label = "dos",
              const std::string& part_name = "") {
        write_file(file, "");
        // Room for the table before the partition, and a GPT's copy after it.
        fs::resize_file(file, card_size + (partitioned ? 2u << 20 : 0));
        if (partitioned) {
            disk_id = random_hex();
            const std::string table =
                label == "dos" ? "label: dos\nlabel-id: 0x" + disk_id + "\n" : "label: gpt\n";
            const std::string part =
                "start=2048, size=8192, type=" + std::string(label == "dos" ? "da" : "L") +
                (part_name.empty() ? "" : ", name=" + part_name) + "\n";
            run_result r = run_command(
                {"sh", "-c", "printf '%s' \"$0\" | sfdisk -q \"$1\"", table + part, file.string()});
            if (r.status != 0) return false;
            loop.emplace(file);
            if (loop->device().empty()) return false;
            partition.emplace(loop->device(), 2048, 8192);
            path = partition->device();
        } else {
            loop.emplace(file);
            path = loop->device();
        }
        return !path.empty();
    }
    std::string path, disk_id;
    std::optional<loop_device> loop;
    std::optional<added_partition> partition;
};

// What a slot of the card must hold: the files of a kernel version, under a name.
struct slot_want {
    int slot;
    std::string version;
    std::string name;
    std::string bootargs = default_args;
    bool initrd = true;
};

// A machine with kernels in its kernel directory, settings, and a card.
class bed {
  public:
    bed() {
        for (const char* d : {"boot", "dtbs", "var", "run", "default", "bin", "other"})
            fs::create_directories(dir / d);
        write_file(dir / "bl31.bin", pattern(1000, 7));
        write_file(dir / "fstab", "# a comment\nUUID=77 /boot/firmware vfat defaults 0 2\n"
                                  "UUID=0a1b2c3d / ext4 errors=remount-ro 0 1\n");
        write_file(dir / "os-release",
                   std::string("NAME=Kelvo\nPRETTY_NAME=\"") + os_name + "\"\n");
        write_file(dir / "machine-id", machine_id);
        for (const char* tool : tools)
            system_tool(tool);
        fs::create_symlink(KELVO_DEFAULT_CONF, dir / "bin/kelvo-conf");
        fs::create_symlink(KELVO_DEFAULT_UNCONF, dir / "bin/kelvo-unconf");
        fs::create_symlink(KELVO_BOOT_UPDATE, dir / "bin/kelvo-boot-update");
        // Each line logged, as the system log would take it.
        tool("logger", "#!/bin/sh\nprintf '%s\\n' \"$*\" >>" + (dir / "logged").string() + "\n");
        chroot(1);
        settings = {"KELVO_BOOT_ATF=" + (dir / "bl31.bin").string(),
                    "KELVO_BOOT_DTB=vendor/board.dtb",
                    "KELVO_BOOT_DTB_DIRS=\"" + (dir / "nowhere").string() + " " +
                        (dir / "dtbs/%v").string() + "\"",
                    "KELVO_BOOT_KERNEL_DIR=" + (dir / "boot").string()};
    }

    // The card, named in the settings by its path or by its PARTUUID.
    bool make_card(bool by_partuuid = false) {
        if (!own.make(dir / "card.img", by_partuuid)) return false;
        card = own.path;
        device_setting = by_partuuid ? "PARTUUID=" + own.disk_id + "-01" : card;
        return true;
    }

    // Kernel files of a version: the kernel, an initramfs and the device tree. Their contents
    // stay known when the files go, for what the card holds.
    void kernel(const std::string& v, bool with_initrd = true, bool with_dtb = true) {
        const unsigned seed = static_cast<unsigned>(std::hash<std::string>{}(v) % 97 + 1);
        kernels[v] = pattern(20000 + 512 * seed, seed);
        write_file(dir / ("boot/vmlinuz-" + v), kernels[v]);
        if (with_initrd) new_initrd(v, pattern(3000 + seed, seed + 1));
        if (with_dtb) {
            fs::create_directories(dir / "dtbs" / v / "vendor");
            write_file(dir / "dtbs" / v / "vendor/board.dtb", device_tree(200 + seed, seed));
        }
    }
    // The contents of a version's files as they are now, for what the card must hold.
    void kernel_files(const std::string& v) { kernels[v] = read_file(dir / ("boot/vmlinuz-" + v)); }

    // A kernel larger than the card: no configuration that holds it fits.
    void large_kernel(const std::string& v) {
        kernel(v);
        kernels[v] = pattern(card_size, 3);
        write_file(dir / ("boot/vmlinuz-" + v), kernels[v]);
    }
    void new_initrd(const std::string& v, const std::string& content) {
        initrds[v] = content;
        write_file(dir / ("boot/initrd.img-" + v), content);
    }
    void remove_kernel(const std::string& v) {
        fs::remove(dir / ("boot/vmlinuz-" + v));
        fs::remove(dir / ("boot/initrd.img-" + v));
    }

    // A command of the test's PATH: a script of the test's own, or the system's tool. Never a
    // link, through which a test's stub would overwrite the system's.
    void tool(const std::string& name, const std::string& script) {
        fs::remove(dir / "bin" / name);
        write_file(dir / "bin" / name, script);
        fs::permissions(dir / "bin" / name, fs::perms::owner_all | fs::perms::group_read |
                                                fs::perms::group_exec | fs::perms::others_read |
                                                fs::perms::others_exec);
    }
    void system_tool(const std::string& name) {
        run_result where = run_command({"sh", "-c", "command -v \"$0\"", name});
        if (where.status == 0)
            tool(name,
                 "#!/bin/sh\nexec " + where.out.substr(0, where.out.find('\n')) + " \"$@\"\n");
    }

    // What ischroot says: 0 in a chroot, 1 not, 2 cannot tell.
    void chroot(int status) {
        tool("ischroot", "#!/bin/sh\nexit " + std::to_string(status) + "\n");
    }

    // Runs a command in the machine's namespace, with an environment of the settings file and
    // the given entries only. In a chroot, that namespace's root is an overlay of the machine's,
    // as an image build's tree is a file system of its own.
    run_result run(const std::vector<std::string>& argv, const env_list& env = {},
                   bool in_chroot = false) {
        write_file(dir / "kelvo-boot", "# the test's settings\nKELVO_BOOT_DEVICE=" +
                                           device_setting + "\n" + joined(settings));
        const std::string d = dir.path().string();
        std::string root, binds;
        if (in_chroot) {
            for (const char* sub : {"upper", "work", "root"})
                fs::create_directories(dir / "chroot" / sub);
            root = d + "/chroot/root";
            binds = "mount -t overlay overlay -o lowerdir=/,upperdir=" + d +
                    "/chroot/upper,workdir=" + d + "/chroot/work " + root +
                    " && mount --rbind /dev " + root + "/dev && mount -t proc proc " + root +
                    "/proc && mount --rbind /sys " + root + "/sys && ";
        }
        std::vector<std::pair<std::string, std::string>> mounts = {
            {"var", "/var/lib"},
            {"run", "/run"},
            {"default", "/etc/default"},
            {"fstab", "/etc/fstab"},
            {"os-release", "/etc/os-release"}};
        if (fs::exists("/etc/machine-id")) mounts.emplace_back("machine-id", "/etc/machine-id");
        for (const auto& [from, to] : mounts)
            binds += "mount --bind " + d + "/" + from + " " + root + to + " && ";
        const std::string path = "PATH=" + d + "/bin";
        std::vector<std::string> cmd{
            "unshare",
            "--mount",
            "sh",
            "-c",
            binds + (in_chroot ? "exec chroot " + root + " \"$@\"" : "exec \"$@\""),
            "sh",
            "env",
            "-i",
            path};
        if (use_settings_file) cmd.push_back("KELVO_BOOT_CONFIG=" + d + "/kelvo-boot");
        cmd.insert(cmd.end(), env.begin(), env.end());
        cmd.insert(cmd.end(), argv.begin(), argv.end());
        return run_command(cmd, dir.path());
    }

    // What the runs logged, a line each, and the outcome the last writing run left.
    std::string logged() const {
        return fs::exists(dir / "logged") ? read_file(dir / "logged") : "";
    }
    std::string outcome() const {
        const fs::path file = dir / "var/kelvo-boot/outcome";
        if (!fs::exists(file)) return "";
        const std::string text = read_file(file);
        return text.substr(text.find(' ') + 1); // after the time
    }

    // A hook as the package manager runs it: its standard output must stay empty.
    run_result hook(const std::string& script, const std::vector<std::string>& args,
                    const std::string& maint_params = "") {
        std::vector<std::string> argv{script};
        argv.insert(argv.end(), args.begin(), args.end());
        // Without maintainer parameters the variable is absent, not empty, as for the initramfs
        // hook.
        run_result r = run(
            argv, maint_params.empty() ? env_list{} : env_list{"DEB_MAINT_PARAMS=" + maint_params});
        EXPECT_EQ(r.out, "") << script << " wrote to standard output";
        return r;
    }
    run_result installed(const std::string& v) {
        // Passes the image's path as well as the version; configure is the action after which the
        // hook updates the card.
        return hook(postinst, {v, (dir / ("boot/vmlinuz-" + v)).string()}, "configure");
    }
    run_result removed(const std::string& v) {
        // Call remove_kernel first: the hook runs once the files are gone, and what is left in the
        // kernel directory decides the new card.
        return hook(postrm, {v, (dir / ("boot/vmlinuz-" + v)).string()}, "remove");
    }

    // The first write of the card, with the kernels there are.
    void install() {
        run_result r = run({"kelvo-boot-update", "--install"});
        // A fatal failure returns from install() only, so the row goes on; the test looks at
        // HasFatalFailure once the row has ended.
        ASSERT_EQ(r.status, 0) << r.out << r.err;
    }

    // The card names the kernels in the slots, and nothing else; each slot's files are those
    // of its version, byte for byte; its file lists name the extra files.
    void expect_card(const std::vector<slot_want>& want, const std::string& device_id = "",
                     const std::vector<std::string>& files = {}) {
        // Reads the card back with the exporter's listing, outside the namespace, since it needs
        // just the device.
        run_result r = run_command({KELVO_DEFAULT_UNCONF, "--list", "--json", card});
        json doc = json_reader::parse(r.out);
        // For a blank card the exit status is not tested, since the listing exits 1 on any
        // finding.
        if (want.empty()) {
            EXPECT_FALSE(doc["superblock"]["magic_right"].boolean) << r.out;
            return;
        }
        // Status 0 means that the listing has no findings, so this also checks the card's layout
        // as a whole.
        EXPECT_EQ(r.status, 0) << r.out;
        EXPECT_EQ(doc["superblock"]["device_id"].str(), device_id);
        std::vector<json> positions;
        std::vector<std::string> listed;
        // The whole card in memory; the byte positions in the listing are used as indexes into it.
        const std::string bytes = read_file(card, 0, card_size);
        for (const json& p : doc["positions"].items) {
            if (p["kind"].str() != "file_list") {
                // Anything that is not a file list is kept, whatever its kind, so a position
                // nobody asked for makes the count below wrong.
                positions.push_back(p);
                continue;
            }
            for (const json& f : p["files"].items) {
                listed.push_back(f["name"].str());
                // Compared with the extra directory as it is now, so a test must not change a
                // listed file after its last update.
                EXPECT_EQ(bytes.substr(f["start"].integer(), f["size"].integer()),
                          read_file(dir / "extra" / f["name"].str()));
            }
        }
        EXPECT_EQ(listed, files);
        // Fatal, because the loop below uses the same index for both vectors.
        ASSERT_EQ(positions.size(), want.size()) << r.out;
        for (std::size_t i = 0; i < want.size(); ++i) {
            const slot_want& w = want[i];
            const json& p = positions[i];
            SCOPED_TRACE("slot " + std::to_string(w.slot) + ", kernel " + w.version);
            ASSERT_EQ(p["kind"].str(), "configuration");
            EXPECT_EQ(p["slot"].integer(), static_cast<std::uint64_t>(w.slot));
            EXPECT_EQ(p["name"].str(), w.name);
            EXPECT_EQ(p["bootargs"].str(), w.bootargs);
            // Keyed by the boot.conf key; the end in the listing is exclusive, so an image from
            // 4096 to 5096 has 1000 bytes.
            std::map<std::string, std::string> images;
            for (const json& image : p["images"].items)
                images[image["key"].str()] = bytes.substr(
                    image["start"].integer(), image["end"].integer() - image["start"].integer());
            // A missing key gives an empty string here, which fails the comparison and does not
            // stop the test.
            EXPECT_EQ(images["linux"], kernels[w.version]);
            // Counted before the [] below, which would itself add an initramfs entry.
            EXPECT_EQ(images.count("initramfs"), w.initrd ? 1u : 0u);
            if (w.initrd) {
                EXPECT_EQ(images["initramfs"], initrds[w.version]);
            }
            EXPECT_EQ(images["dtb"], read_file(dir / "dtbs" / w.version / "vendor/board.dtb"));
            EXPECT_EQ(images["atf"], read_file(dir / "bl31.bin"));
        }
    }

    scratch_dir dir;
    std::vector<std::string> settings;
    bool use_settings_file = true;
    std::string card, device_setting;
    card_device own, spare, twin; // the card, and others that may take its place

  private:
    std::map<std::string, std::string> kernels, initrds;
    static std::string joined(const std::vector<std::string>& lines) {
        std::string text;
        for (const std::string& line : lines)
            text += line + "\n";
        return text;
    }
};

void expect_done(const run_result& r, const std::string& err_has = "") {
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    // An empty err_has is found in any text, so leaving it out tests the status alone.
    EXPECT_NE(r.err.find(err_has), std::string::npos) << r.err;
}
void expect_refused(const run_result& r, int status, const std::string& err_has) {
    EXPECT_EQ(r.status, status) << r.out << r.err;
    EXPECT_NE(r.err.find(err_has), std::string::npos) << r.err;
}

// The name of the second newest kernel's slot when KELVO_BOOT_NAME is not set.
const std::string previous = std::string(os_name) + " (previous)";

struct row {
    const char* name;
    std::function<void(bed&)> act;   // from a blank card, the settings and no kernel
    std::vector<slot_want> card;     // what the card holds at the end
    int check = 0;                   // what kelvo-boot-update --check says then
    const char* device_id = nullptr; // null: the one derived from the machine
    bool by_partuuid = false;
    std::vector<const char*> needs = {}; // tools beyond those every row needs
    std::vector<std::string> files = {}; // the extra files the card lists
};

const std::vector<row>& rows() {
    static const std::vector<row> table = {
        {"FirstKernel",
         [](bed& b) {
             b.kernel("6.1.9");
             b.install();
             expect_done(b.installed("6.1.9"), " is up to date; nothing written");
         },
         {{0, "6.1.9", os_name}}},
        // A machine without a machine-id (a fresh chroot, an image not booted yet) gives no
        // device_id to derive: the card is written without one, and the owner told how to set it.
        {"MachineWithoutMachineId",
         [](bed& b) {
             write_file(b.dir / "machine-id", "");
             b.kernel("6.1.9");
             run_result r = b.run({"kelvo-boot-update", "--install"});
             EXPECT_EQ(r.status, 0) << r.out << r.err;
             EXPECT_NE(r.err.find("kelvo-boot-update: WARNING: /etc/machine-id is missing or "
                                  "empty, so the card gets no device_id of this device's own; "
                                  "set KELVO_BOOT_DEVICE_ID in "),
                       std::string::npos)
                 << r.err;
         },
         {{0, "6.1.9", os_name}},
         0,
         ""},
        {"CardWithoutBootPartition",
         [](bed& b) {
             b.kernel("6.1.9");
             expect_refused(b.installed("6.1.9"), 1,
                            "kelvo-boot-update: " + b.card +
                                " holds no boot partition; write it once with "
                                "kelvo-boot-update --install\n");
         },
         {},
         2},
        // 6.1.10 sorts after 6.1.9 as kernel versions, before it as text.
        {"SecondKernel",
         [](bed& b) {
             b.kernel("6.1.9");
             b.install();
             b.kernel("6.1.10");
             run_result r = b.installed("6.1.10");
             expect_done(r, "\nUpdated in place: ");
             EXPECT_NE(r.err.find("\nVerified "), std::string::npos) << r.err;
         },
         {{0, "6.1.10", os_name}, {1, "6.1.9", previous}}},
        {"WithoutReadBack",
         [](bed& b) {
             b.settings.push_back("KELVO_BOOT_VERIFY=no");
             b.kernel("6.1.9");
             b.install();
             b.kernel("6.1.10");
             run_result r = b.installed("6.1.10");
             expect_done(r, "\nUpdated in place: ");
             EXPECT_EQ(r.err.find("Verified"), std::string::npos) << r.err;
         },
         {{0, "6.1.10", os_name}, {1, "6.1.9", previous}}},
        // The order is linux-version's, whatever it is: here a stub's, which sorts as text.
        {"OrderOfLinuxVersion",
         [](bed& b) {
             b.tool("linux-version",
                    "#!/bin/sh\n[ \"$*\" = 'sort --reverse' ] || exit 2\nexec sort -r\n");
             b.kernel("6.1.9");
             b.install();
             b.kernel("6.1.10");
             expect_done(b.installed("6.1.10"));
         },
         {{0, "6.1.9", os_name}, {1, "6.1.10", previous}}},
        {"ThirdKernelPushesTheOldestOff",
         [](bed& b) {
             b.kernel("6.1.9");
             b.kernel("6.1.10");
             b.install();
             b.kernel("6.1.11");
             expect_done(b.installed("6.1.11"));
         },
         {{0, "6.1.11", os_name}, {1, "6.1.10", previous}}},
        {"NewestRemoved",
         [](bed& b) {
             b.kernel("6.1.9");
             b.kernel("6.1.10");
             b.install();
             b.remove_kernel("6.1.10");
             expect_done(b.removed("6.1.10"));
         },
         {{0, "6.1.9", os_name}}},
        {"RemovalForAnUpgradeIsLeftAlone",
         [](bed& b) {
             b.kernel("6.1.9");
             b.kernel("6.1.10");
             b.install();
             b.remove_kernel("6.1.10");
             expect_done(b.hook(postrm, {"6.1.10", "/boot/vmlinuz-6.1.10"}, "upgrade 6.1.10"));
             expect_done(b.hook(postrm, {"6.1.10", "/boot/vmlinuz-6.1.10"}, "purge"));
             expect_done(b.hook(postinst, {"6.1.9", "/boot/vmlinuz-6.1.9"}, "abort-remove"));
         },
         {{0, "6.1.10", os_name}, {1, "6.1.9", previous}},
         1},
        // A kernel install runs the initramfs hook, then the kernel hook, which has nothing left.
        {"NewInitramfs",
         [](bed& b) {
             b.kernel("6.1.9");
             b.install();
             b.new_initrd("6.1.9", pattern(5000, 11));
             expect_done(
                 b.hook(initramfs_hook, {"6.1.9", (b.dir / "boot/initrd.img-6.1.9").string()}),
                 "\nUpdated in place: ");
             expect_done(b.installed("6.1.9"), " is up to date; nothing written");
         },
         {{0, "6.1.9", os_name}}},
        // What dpkg leaves of a kernel it was unpacking when it was stopped, and a detached
        // signature, are no kernels, though named as one with more after the version.
        {"FilesBesideTheKernelsAreNoKernels",
         [](bed& b) {
             b.kernel("6.1.9");
             b.install();
             for (const char* name : {"vmlinuz-6.1.10.dpkg-new", "vmlinuz-6.1.10.dpkg-tmp",
                                      "vmlinuz-6.1.9.dpkg-bak", "vmlinuz-6.1.9.sig"})
                 write_file(b.dir / "boot" / name, "not a kernel");
             b.new_initrd("6.1.9", pattern(5000, 11));
             expect_done(
                 b.hook(initramfs_hook, {"6.1.9", (b.dir / "boot/initrd.img-6.1.9").string()}),
                 "\nUpdated in place: ");
         },
         {{0, "6.1.9", os_name}}},
        // Warned of by name: a distribution's kernel rarely boots without its initramfs.
        {"KernelWithoutInitrd",
         [](bed& b) {
             b.kernel("6.1.9");
             b.install();
             b.kernel("6.1.10", false);
             expect_done(b.installed("6.1.10"),
                         "kelvo-boot-update: WARNING: kernel 6.1.10 has no initramfs "
                         "(initrd.img-6.1.10 in " +
                             (b.dir / "boot").string() + "); its slots boot it without one\n");
         },
         {{0, "6.1.10", os_name, default_args, false}, {1, "6.1.9", previous}}},
        // Its files lie outside the kernel directory and count for every later run.
        {"KernelInstallAdd",
         [](bed& b) {
             b.kernel("6.1.9");
             b.install();
             b.kernel("6.2.0");
             fs::rename(b.dir / "boot/vmlinuz-6.2.0", b.dir / "other/vmlinuz-6.2.0");
             fs::rename(b.dir / "boot/initrd.img-6.2.0", b.dir / "other/initrd-6.2.0");
             run_result r = b.run({kernel_install, "add", "6.2.0", "/boot/efi/x/6.2.0",
                                   (b.dir / "other/vmlinuz-6.2.0").string(),
                                   (b.dir / "other/initrd-6.2.0").string()});
             expect_done(r, "\nUpdated in place: ");
             EXPECT_EQ(r.out, "");
             expect_done(b.installed("6.1.9"), " is up to date; nothing written");
         },
         {{0, "6.2.0", os_name}, {1, "6.1.9", previous}}},
        // A kernel in the kernel directory that kernel-install adds too counts once.
        {"KernelInstallAddOfAKernelInTheKernelDirectory",
         [](bed& b) {
             b.kernel("6.1.9");
             b.install();
             b.kernel("6.1.10");
             expect_done(b.run({kernel_install, "add", "6.1.10", "/boot/efi/x/6.1.10",
                                (b.dir / "boot/vmlinuz-6.1.10").string(),
                                (b.dir / "boot/initrd.img-6.1.10").string()}));
             expect_done(b.installed("6.1.10"), " is up to date; nothing written");
         },
         {{0, "6.1.10", os_name}, {1, "6.1.9", previous}}},
        // An add that fails before its record is whole adds nothing, nor does it take the
        // record of a version named like its scratch.
        {"KernelInstallAddCutShort",
         [](bed& b) {
             b.kernel("6.1.9");
             b.kernel("6.1.10");
             b.install();
             b.kernel("6.2.0");
             const std::string image = (b.dir / "boot/vmlinuz-6.2.0").string();
             fs::rename(image, b.dir / "other/vmlinuz-6.2.0");
             fs::rename(b.dir / "boot/initrd.img-6.2.0", b.dir / "other/initrd.img-6.2.0");
             b.tool("mv", "#!/bin/sh\nexit 1\n");
             const std::vector<std::string> add{kernel_install, "add", "6.2.0", "/boot/efi/x",
                                                (b.dir / "other/vmlinuz-6.2.0").string()};
             EXPECT_EQ(b.run(add).status, 1);
             b.system_tool("mv");
             expect_done(b.installed("6.1.10"), " is up to date; nothing written");
             expect_refused(b.run({kernel_install, "add", ".6.2.0.new", "/boot/efi/x", image}), 1,
                            "kelvo-boot: '.6.2.0.new' cannot be a kernel version\n");
         },
         {{0, "6.1.10", os_name}, {1, "6.1.9", previous}}},
        {"KernelInstallRemove",
         [](bed& b) {
             b.kernel("6.1.9");
             b.install();
             b.kernel("6.2.0", false);
             fs::rename(b.dir / "boot/vmlinuz-6.2.0", b.dir / "other/vmlinuz-6.2.0");
             expect_done(b.run({kernel_install, "add", "6.2.0", "/boot/efi/x/6.2.0",
                                (b.dir / "other/vmlinuz-6.2.0").string()}));
             run_result r = b.run({kernel_install, "remove", "6.2.0", "/boot/efi/x/6.2.0"});
             expect_done(r, "\nUpdated in place: ");
             EXPECT_EQ(r.out, "");
         },
         {{0, "6.1.9", os_name}}},
        {"RecoveryAlternatives",
         [](bed& b) {
             b.settings.push_back("KELVO_BOOT_ALTERNATIVES=\"default recovery\"");
             b.kernel("6.1.9");
             b.install();
             b.kernel("6.1.10");
             expect_done(b.installed("6.1.10"));
         },
         {{0, "6.1.10", os_name},
          {1, "6.1.9", previous},
          {2, "6.1.10", std::string(os_name) + " (recovery)",
           default_args + std::string(" single")},
          {3, "6.1.9", previous + " (recovery)", default_args + std::string(" single")}}},
        {"VersionInTheName",
         [](bed& b) {
             b.settings.push_back("KELVO_BOOT_NAME=\"Board %v (%v)\"");
             b.settings.push_back("KELVO_BOOT_BOOTARGS=\"console=ttyS2 root=/dev/mmcblk0p2\"");
             b.kernel("6.1.9");
             b.install();
             b.kernel("6.1.10");
             expect_done(b.installed("6.1.10"));
         },
         {{0, "6.1.10", "Board 6.1.10 (6.1.10)", "console=ttyS2 root=/dev/mmcblk0p2"},
          {1, "6.1.9", "Board 6.1.9 (6.1.9) (previous)", "console=ttyS2 root=/dev/mmcblk0p2"}}},
        {"CardsDeviceIdKept",
         [](bed& b) {
             b.settings.push_back("KELVO_BOOT_DEVICE_ID=\"board \\\"7\\\" \\\\ x\"");
             b.kernel("6.1.9");
             b.install();
             b.settings.pop_back();
             b.kernel("6.1.10");
             expect_done(b.installed("6.1.10"));
         },
         {{0, "6.1.10", os_name}, {1, "6.1.9", previous}},
         0,
         "board \"7\" \\ x"},
        // Backslashes in the card's device_id and in a kernel's file name are bytes like any
        // other, not escapes that would end a line or begin a new one in the boot.conf.
        {"BackslashesInTheDeviceIdKept",
         [](bed& b) {
             b.settings.push_back("KELVO_BOOT_DEVICE_ID='id\\nno = 7\\c'");
             b.kernel("6.1.9");
             b.install();
             b.settings.pop_back();
             b.kernel("6.1.10");
             expect_done(b.installed("6.1.10"));
         },
         {{0, "6.1.10", os_name}, {1, "6.1.9", previous}},
         0,
         "id\\nno = 7\\c"},
        {"BackslashInAKernelVersion",
         [](bed& b) {
             b.kernel("6.1.9");
             b.install();
             b.kernel("6.1.10\\c");
             expect_done(b.installed("6.1.10\\c"), "\nUpdated in place: ");
         },
         {{0, "6.1.10\\c", os_name}, {1, "6.1.9", previous}}},
        // The removal goes on, with a warning that names the version as it is.
        {"RemovalWarningNamesTheVersion",
         [](bed& b) {
             b.kernel("6.1.10\\c");
             b.install();
             b.remove_kernel("6.1.10\\c");
             const std::string warning = "kelvo-boot: WARNING: the boot partition was not "
                                         "updated after the removal of kernel 6.1.10\\c; run ";
             expect_done(b.removed("6.1.10\\c"), warning);
             expect_done(b.run({kernel_install, "remove", "6.1.10\\c", "/boot/efi/x"}), warning);
         },
         {{0, "6.1.10\\c", os_name}},
         2},
        // The package's own settings file, with the device in the environment, which counts
        // for nothing.
        {"NotConfigured",
         [](bed& b) {
             b.kernel("6.1.9");
             b.install();
             fs::copy_file(hooks / "kelvo-boot.default", b.dir / "default/kelvo-boot");
             b.use_settings_file = false;
             b.kernel("6.1.10");
             const std::string message = "kelvo-boot-update: KELVO_BOOT_DEVICE is not set in "
                                         "/etc/default/kelvo-boot; the boot partition is left "
                                         "alone\n";
             std::vector<std::string> argv{postinst, "6.1.10", "/boot/vmlinuz-6.1.10"};
             run_result r =
                 b.run(argv, {"DEB_MAINT_PARAMS=configure", "KELVO_BOOT_DEVICE=" + b.card});
             EXPECT_EQ(r.status, 0);
             EXPECT_EQ(r.out, "");
             EXPECT_EQ(r.err, message);
         },
         {{0, "6.1.9", os_name}},
         2},
        // A real chroot, whose root is a file system of its own, as an image build's tree:
        // the hooks leave the card alone, --install writes it and records nothing.
        {"Chroot",
         [](bed& b) {
             b.kernel("6.1.9");
             b.kernel("6.1.10");
             run_result r = b.run({postinst, "6.1.10", "/boot/vmlinuz-6.1.10"},
                                  {"DEB_MAINT_PARAMS=configure"}, true);
             if (r.err.find("mount: ") == 0) GTEST_SKIP() << "no overlay mount here: " << r.err;
             EXPECT_EQ(r.status, 0);
             EXPECT_EQ(r.err, "kelvo-boot-update: in a chroot: the boot partition is left alone "
                              "(kelvo-boot-update --install writes it)\n");
             b.expect_card({});
             r = b.run({"kelvo-boot-update", "--install"}, {}, true);
             EXPECT_EQ(r.status, 0) << r.out << r.err;
             EXPECT_FALSE(fs::exists(b.dir / "var/kelvo-boot/card"));
             EXPECT_EQ(b.logged(), "");
             b.kernel("6.1.11");
             expect_done(b.installed("6.1.11"), "\nUpdated in place: ");
         },
         {{0, "6.1.11", os_name}, {1, "6.1.10", previous}},
         0,
         nullptr,
         false,
         {"mount"}},
        // A mount namespace of its own, as a sandboxed service has, is no chroot, whatever
        // ischroot says.
        {"MountNamespaceIsNoChroot",
         [](bed& b) {
             b.kernel("6.1.9");
             b.install();
             b.chroot(0);
             b.kernel("6.1.10");
             expect_done(b.installed("6.1.10"), "\nUpdated in place: ");
         },
         {{0, "6.1.10", os_name}, {1, "6.1.9", previous}}},
        // ischroot cannot tell: the card is meant, and missing.
        {"DeviceAbsent",
         [](bed& b) {
             b.kernel("6.1.9");
             b.install();
             b.chroot(2);
             b.device_setting = (b.dir / "gone").string();
             b.kernel("6.1.10");
             expect_refused(b.installed("6.1.10"), 1,
                            "kelvo-boot-update: " + b.device_setting +
                                " does not exist; the boot "
                                "partition is left as it is\n");
         },
         {{0, "6.1.9", os_name}},
         2},
        // The removal goes on, with a warning; the program itself fails.
        {"NoKernelLeft",
         [](bed& b) {
             b.kernel("6.1.9");
             b.install();
             b.remove_kernel("6.1.9");
             const std::string message =
                 "kelvo-boot-update: no kernel to boot; the boot partition is left as it is\n";
             run_result r = b.removed("6.1.9");
             expect_done(r, message + "kelvo-boot: WARNING: the boot partition was not updated "
                                      "after the removal of kernel 6.1.9;");
             expect_refused(b.run({"kelvo-boot-update"}), 1, message);
         },
         {{0, "6.1.9", os_name}},
         2},
        {"DeviceTreeMissingForOneKernel",
         [](bed& b) {
             b.kernel("6.1.9");
             b.install();
             b.kernel("6.1.10", true, false);
             expect_refused(b.installed("6.1.10"), 1,
                            "kelvo-boot-update: no device tree vendor/board.dtb for kernel 6.1.10 "
                            "in " +
                                (b.dir / "nowhere").string() + " " +
                                (b.dir / "dtbs/6.1.10").string() + " (KELVO_BOOT_DTB)\n");
         },
         {{0, "6.1.9", os_name}},
         2},
        {"VersionABootConfLineCannotHold",
         [](bed& b) {
             b.kernel("6.1.9");
             b.install();
             write_file(b.dir / "boot/vmlinuz-6.1.10\nx", "kernel");
             expect_refused(b.installed("6.1.9"), 1,
                            "kelvo-boot-update: the kernel version '6.1.10?x' in " +
                                (b.dir / "boot").string() +
                                " holds characters that a boot.conf line cannot hold\n");
         },
         {{0, "6.1.9", os_name}},
         2},
        {"ImageNotARegularFile",
         [](bed& b) {
             b.kernel("6.1.9");
             b.install();
             b.kernel("6.1.10");
             fs::remove(b.dir / "boot/vmlinuz-6.1.10");
             fs::create_directory(b.dir / "boot/vmlinuz-6.1.10");
             expect_refused(b.installed("6.1.10"), 1,
                            "kelvo-boot-update: the kernel 6.1.10: " +
                                (b.dir / "boot/vmlinuz-6.1.10").string() +
                                " is not a regular file\n");
         },
         {{0, "6.1.9", os_name}},
         2},
        // A kernel larger than the card: kelvo-conf refuses, the card keeps what it held.
        {"UpdateRefusedByKelvoConf",
         [](bed& b) {
             b.kernel("6.1.9");
             b.install();
             b.kernel("6.1.10");
             write_file(b.dir / "boot/vmlinuz-6.1.10", pattern(card_size, 3));
             expect_refused(b.installed("6.1.10"), 3, "ERROR: " + b.card + " is too small: ");
             fs::remove(b.dir / "boot/vmlinuz-6.1.10");
         },
         {{0, "6.1.9", os_name}}},
        // The second run waits for the first, which holds the lock, and then does its work.
        {"TwoRunsAtOnce",
         [](bed& b) {
             b.kernel("6.1.9");
             b.install();
             b.kernel("6.1.10");
             run_result r =
                 b.run({"sh", "-c",
                        "mkdir -p -m 0700 /run/kelvo-boot && "
                        "flock /run/kelvo-boot/update.lock sh -c 'touch held; sleep 1' & "
                        "until [ -e held ]; do sleep 0.02; done; "
                        "DEB_MAINT_PARAMS=configure \"$0\" 6.1.10 /boot/vmlinuz-6.1.10 2>err; "
                        "status=$?; wait; cat err >&2; exit $status",
                        postinst});
             EXPECT_EQ(r.out, "");
             expect_done(r, "kelvo-boot-update: waiting for another run to end "
                            "(/run/kelvo-boot/update.lock)\n");
             EXPECT_NE(r.err.find("\nUpdated in place: "), std::string::npos) << r.err;
         },
         {{0, "6.1.10", os_name}, {1, "6.1.9", previous}}},
        // Another user, who may write in /run/lock, cannot hold the lock, which lies in a
        // directory of root's own under /run; one that is not root's is refused.
        {"LockDirectoryOfAnotherUser",
         [](bed& b) {
             b.kernel("6.1.9");
             b.install();
             b.kernel("6.1.10");
             fs::create_directories(b.dir / "run/lock/kelvo-boot");
             ASSERT_EQ(chown((b.dir / "run/lock/kelvo-boot").c_str(), 65534, 65534), 0);
             expect_done(b.installed("6.1.10"), "\nUpdated in place: ");
             EXPECT_EQ(fs::status(b.dir / "run/kelvo-boot").permissions(), fs::perms::owner_all);
             ASSERT_EQ(chown((b.dir / "run/kelvo-boot").c_str(), 65534, 65534), 0);
             expect_refused(b.installed("6.1.10"), 1,
                            "kelvo-boot-update: /run/kelvo-boot is not a directory of root's own; "
                            "the boot partition is left as it is\n");
         },
         {{0, "6.1.10", os_name}, {1, "6.1.9", previous}},
         2},
        {"ByPartuuid",
         [](bed& b) {
             b.kernel("6.1.9");
             b.install();
             b.kernel("6.1.10");
             expect_done(b.installed("6.1.10"));
         },
         {{0, "6.1.10", os_name}, {1, "6.1.9", previous}},
         0,
         nullptr,
         true},
        // The extra files come from their directory as it is at each run.
        {"ExtraFiles",
         [](bed& b) {
             fs::create_directory(b.dir / "extra");
             write_file(b.dir / "extra/uEnv.txt", "console=ttyS2\n");
             b.settings.push_back("KELVO_BOOT_FILES=" + (b.dir / "extra").string());
             b.kernel("6.1.9");
             b.install();
             write_file(b.dir / "extra/board-rev2.dtb", device_tree(300, 4));
             b.kernel("6.1.10");
             expect_done(b.installed("6.1.10"));
         },
         {{0, "6.1.10", os_name}, {1, "6.1.9", previous}},
         0,
         nullptr,
         false,
         {},
         {"board-rev2.dtb", "uEnv.txt"}},
        // A new card's FAT file system is overwritten only when asked.
        {"FirstWriteOverAFileSystem",
         [](bed& b) {
             ASSERT_EQ(run_command({"mkfs.vfat", b.card}).status, 0);
             b.kernel("6.1.9");
             run_result r = b.run({"kelvo-boot-update", "--install"});
             EXPECT_EQ(r.status, 1);
             EXPECT_NE(r.out.find(" holds a vfat file system; add --force to overwrite it\n"),
                       std::string::npos)
                 << r.out;
             EXPECT_EQ(run_command({"blkid", "-p", "-o", "value", "-s", "TYPE", b.card}).out,
                       "vfat\n");
             expect_done(b.run({"kelvo-boot-update", "--install", "--force"}));
         },
         {{0, "6.1.9", os_name}},
         0,
         nullptr,
         false,
         {"mkfs.vfat", "blkid"}},
        // The three kernels asked do not fit, an older one being larger than the card: the two
        // newest do, are kept, and are updated in place; each run warns, and --check says that
        // the card holds fewer than asked.
        {"FewerKernelsWhereTheAskedDoNotFit",
         [](bed& b) {
             b.settings.push_back("KELVO_BOOT_KERNELS=3");
             b.kernel("6.1.9");
             b.kernel("6.1.10");
             b.install();
             b.large_kernel("6.1.8");
             const std::string kept = "kelvo-boot-update: WARNING: " + b.card +
                                      " has no room for the 3 kernels asked; it holds the 2 "
                                      "newest: 6.1.10 6.1.9; the 3 need a data space of ";
             expect_done(b.installed("6.1.8"), kept);
             b.new_initrd("6.1.10", pattern(5000, 11));
             run_result r =
                 b.hook(initramfs_hook, {"6.1.10", (b.dir / "boot/initrd.img-6.1.10").string()});
             expect_done(r, kept);
             EXPECT_NE(r.err.find("\nUpdated in place: "), std::string::npos) << r.err;
             EXPECT_EQ(b.outcome(),
                       "wrote " + b.card + " with 2 of the 3 kernels asked: 6.1.10 6.1.9\n");
             r = b.run({"kelvo-boot-update", "--check"});
             EXPECT_NE(
                 r.err.find("kelvo-boot-update: " + b.card +
                            " holds fewer kernels than the 3 asked: they need a data space of "),
                 std::string::npos)
                 << r.err;
         },
         {{0, "6.1.10", os_name}, {1, "6.1.9", previous}},
         1},
        // Not even the newest kernel fits: the run fails with the room the kernels asked need,
        // and the card keeps what it held.
        {"NoRoomForAnyKernel",
         [](bed& b) {
             b.kernel("6.1.9");
             b.install();
             b.large_kernel("6.1.10");
             expect_refused(b.installed("6.1.10"), 3,
                            "kelvo-boot-update: " + b.card +
                                " was not written: the 2 kernels asked need a data space of ");
             EXPECT_EQ(b.outcome().rfind("failed: " + b.card + " was not written: ", 0), 0u)
                 << b.outcome();
         },
         {{0, "6.1.9", os_name}},
         1},
        // For owners who would rather the package manager never stop: the failure warns.
        {"NoRoomOnlyWarnsWhereAskedTo",
         [](bed& b) {
             b.settings.push_back("KELVO_BOOT_ON_FAILURE=warn");
             b.kernel("6.1.9");
             b.install();
             b.large_kernel("6.1.10");
             run_result r = b.installed("6.1.10");
             expect_done(r, " was not written: the 2 kernels asked need a data space of ");
             EXPECT_NE(r.err.find("kelvo-boot-update: WARNING: KELVO_BOOT_ON_FAILURE=warn: the "
                                  "failure only warns; the card keeps what it held\n"),
                       std::string::npos)
                 << r.err;
             EXPECT_NE(b.outcome().find(" (only warned of)\n"), std::string::npos) << b.outcome();
             // --check keeps its statuses.
             EXPECT_EQ(b.run({"kelvo-boot-update", "--check"}).status, 1);
         },
         {{0, "6.1.9", os_name}},
         1},
        // Any failure, also one of the run's own steps (here a full /var/lib), and a failure to
        // record it.
        {"FailureOfItsOwnOnlyWarnsWhereAskedTo",
         [](bed& b) {
             b.settings.push_back("KELVO_BOOT_ON_FAILURE=warn");
             b.kernel("6.1.9");
             b.install();
             b.kernel("6.1.10");
             run_result mkdir = run_command({"sh", "-c", "command -v mkdir"});
             ASSERT_EQ(mkdir.status, 0);
             b.tool("mkdir", "#!/bin/sh\ncase $* in\n*/conf.new | *var/lib/kelvo-boot)\n"
                             "    echo \"mkdir: No space left on device\" >&2\n    exit 1\n    ;;\n"
                             "esac\nexec " +
                                 mkdir.out.substr(0, mkdir.out.find('\n')) + " \"$@\"\n");
             run_result r = b.installed("6.1.10");
             expect_done(r, "mkdir: No space left on device\n");
             EXPECT_NE(r.err.find("kelvo-boot-update: WARNING: KELVO_BOOT_ON_FAILURE=warn: the "
                                  "failure only warns; the card keeps what it held\n"),
                       std::string::npos)
                 << r.err;
         },
         {{0, "6.1.9", os_name}},
         1},
        // The card this device wrote first is recorded; board X's card in its place is refused,
        // naming both, until --force, which records it.
        {"AnotherBoardsCard",
         [](bed& b) {
             b.kernel("6.1.9");
             b.install();
             const fs::path x = b.dir / "other/x";
             fs::create_directories(x / "files");
             write_file(x / "boot.conf",
                        "device_id = board-x\nno = 0\nname = X\nlinux = " +
                            (b.dir / "boot/vmlinuz-6.1.9").string() +
                            "\natf = " + (b.dir / "bl31.bin").string() +
                            "\ndtb = " + (b.dir / "dtbs/6.1.9/vendor/board.dtb").string() + "\n");
             ASSERT_EQ(run_command({KELVO_DEFAULT_CONF, x.string(), b.card}).status, 0);
             b.kernel("6.1.10");
             const std::string before = read_file(b.card, 0, card_size);
             expect_refused(b.installed("6.1.10"), 1,
                            "kelvo-boot-update: " + b.card +
                                " is not the card this device recorded: it holds device_id "
                                "'board-x' on partition 'without a UUID', the recorded card "
                                "device_id '" +
                                machine_device_id() +
                                "' on partition 'without a UUID'; add --force to write it and "
                                "record it\n");
             EXPECT_TRUE(read_file(b.card, 0, card_size) == before);
             EXPECT_EQ(b.run({"kelvo-boot-update", "--check"}).status, 2);
             run_result r = b.run({"kelvo-boot-update", "--force"});
             EXPECT_EQ(r.status, 0) << r.err;
             EXPECT_NE(r.out.find("\nUpdated in place: "), std::string::npos) << r.out;
             expect_done(b.installed("6.1.10"), " is up to date; nothing written");
         },
         {{0, "6.1.10", os_name}, {1, "6.1.9", previous}},
         0,
         "board-x"},
        // A copy of the card on another partition, as a card swapped for a copy of it: the
        // device_id is the same, the partition is not.
        {"SwappedCard",
         [](bed& b) {
             b.device_setting = b.card;
             b.kernel("6.1.9");
             b.install();
             if (!b.spare.make(b.dir / "spare.img", true)) GTEST_SKIP() << "no second card here";
             write_file(b.spare.path, read_file(b.card, 0, card_size));
             b.kernel("6.1.10");
             const std::string recorded = b.own.disk_id + "-01", swapped = b.spare.disk_id + "-01";
             b.device_setting = b.card = b.spare.path;
             expect_refused(b.installed("6.1.10"), 1,
                            "kelvo-boot-update: " + b.card +
                                " is not the card this device recorded: it holds device_id '" +
                                machine_device_id() + "' on partition '" + swapped +
                                "', the recorded card device_id '" + machine_device_id() +
                                "' on partition '" + recorded + "'; add --force");
             run_result r = b.run({"kelvo-boot-update", "--force"});
             EXPECT_EQ(r.status, 0) << r.err;
             EXPECT_NE(r.out.find("\nUpdated in place: "), std::string::npos) << r.out;
             b.kernel("6.1.11");
             expect_done(b.installed("6.1.11"), "\nUpdated in place: ");
         },
         {{0, "6.1.11", os_name}, {1, "6.1.10", previous}},
         0,
         nullptr,
         true},
        // Two cards of one image in the device's slots give two partitions of one label: either
        // could be taken for the card, so neither is.
        {"TwoPartitionsOfOneLabel",
         [](bed& b) {
             const std::string label = "kelvo-test-" + random_hex();
             if (!b.spare.make(b.dir / "one.img", true, "gpt", label) ||
                 !b.twin.make(b.dir / "two.img", true, "gpt", label))
                 GTEST_SKIP() << "no partitioned loop devices here";
             b.device_setting = "PARTLABEL=" + label;
             b.card = b.spare.path;
             b.kernel("6.1.9");
             run_result r = b.run({"kelvo-boot-update", "--install"});
             EXPECT_EQ(r.status, 1);
             EXPECT_NE(r.err.find(b.spare.path), std::string::npos) << r.err;
             EXPECT_NE(r.err.find(b.twin.path), std::string::npos) << r.err;
             EXPECT_EQ(r.err.rfind("kelvo-boot-update: the partitions /dev/", 0), 0u) << r.err;
             EXPECT_NE(r.err.find(" all have PARTLABEL=" + label +
                                  "; the boot partition is left as it is until one alone has "
                                  "it\n"),
                       std::string::npos)
                 << r.err;
             b.expect_card({});
         },
         {},
         2,
         nullptr,
         false,
         {"sfdisk"}},
        // --install and --check tell the room that updates in place need, with today's sizes
        // grown by a quarter and the largest file to spare: two kernels' files and the
        // firmware once on the day of a new kernel, the old initramfs as well on the day of a
        // rebuild. Short of it, they warn before the first refusal.
        {"RoomToldInAdvance",
         [](bed& b) {
             b.kernel("6.1.9");
             write_file(b.dir / "boot/vmlinuz-6.1.9", pattern(1300000, 5));
             b.kernel_files("6.1.9");
             auto stored = [&](const fs::path& p) { return (fs::file_size(p) + 511) / 512 * 512; };
             auto grown = [](std::uint64_t n) { return (n + n / 4 + 511) / 512 * 512; };
             const std::uint64_t kernel = stored(b.dir / "boot/vmlinuz-6.1.9"),
                                 initrd = stored(b.dir / "boot/initrd.img-6.1.9"),
                                 tree = stored(b.dir / "dtbs/6.1.9/vendor/board.dtb"),
                                 atf = stored(b.dir / "bl31.bin");
             const std::uint64_t kernel_day =
                 grown(2 * (kernel + initrd + tree) + atf) + grown(std::max(kernel, initrd));
             const std::uint64_t initrd_day = kernel_day + grown(initrd);
             ASSERT_GT(initrd_day, card_size - 67584) << "the card is meant to be short of it";
             const std::string room =
                 "kelvo-boot-update: room: with kernels as large as 6.1.9, an update in place for "
                 "a new kernel needs a data space of about " +
                 std::to_string(kernel_day) + " bytes, for a new initramfs about " +
                 std::to_string(initrd_day) + "; " + b.card + " has " +
                 std::to_string(card_size - 67584) + "\nkelvo-boot-update: WARNING: " + b.card +
                 " is short of the room that in-place updates of 2 kernels need; an update will "
                 "keep fewer kernels (set KELVO_BOOT_KERNELS lower, or write a larger "
                 "partition)\n";
             run_result r = b.run({"kelvo-boot-update", "--install"});
             EXPECT_EQ(r.status, 0) << r.out;
             EXPECT_EQ(r.err, room);
             r = b.run({"kelvo-boot-update", "--check"});
             EXPECT_EQ(r.status, 0) << r.out;
             EXPECT_EQ(r.err, room);
         },
         {{0, "6.1.9", os_name}}},
        // A misspelt setting is said; the run goes on.
        {"UnknownSetting",
         [](bed& b) {
             b.settings.push_back("KELVO_BOOT_DEVCE=/dev/null");
             b.kernel("6.1.9");
             b.install();
             b.kernel("6.1.10");
             expect_done(b.installed("6.1.10"),
                         "kelvo-boot-update: WARNING: KELVO_BOOT_DEVCE in " +
                             (b.dir / "kelvo-boot").string() +
                             " is no setting of kelvo-boot-update; it is ignored\n");
         },
         {{0, "6.1.10", os_name}, {1, "6.1.9", previous}}},
        // Each run that may write logs one line, of what it wrote or why it did not, and leaves
        // it as its outcome.
        {"OneLogLineEachRun",
         [](bed& b) {
             b.kernel("6.1.9");
             b.install();
             b.kernel("6.1.10");
             expect_done(b.installed("6.1.10"));
             expect_done(b.installed("6.1.10"));
             b.kernel("6.1.11", true, false);
             expect_refused(b.installed("6.1.11"), 1, "no device tree vendor/board.dtb");
             const std::string tag = "-t kelvo-boot -- ";
             const std::string failed = "failed: no device tree vendor/board.dtb for kernel 6.1.11 "
                                        "in " +
                                        (b.dir / "nowhere").string() + " " +
                                        (b.dir / "dtbs/6.1.11").string() + " (KELVO_BOOT_DTB)\n";
             EXPECT_EQ(b.logged(), tag + "wrote " + b.card + ": 6.1.9\n" + tag + "wrote " + b.card +
                                       ": 6.1.10 6.1.9\n" + tag + b.card +
                                       " is up to date: 6.1.10 6.1.9\n" + tag + failed);
             EXPECT_EQ(b.outcome(), failed);
             b.remove_kernel("6.1.11");
         },
         {{0, "6.1.10", os_name}, {1, "6.1.9", previous}}},
        // The package removed, the hooks left behind as conffiles: each does nothing.
        {"PackageRemoved",
         [](bed& b) {
             b.kernel("6.1.9");
             b.install();
             b.kernel("6.1.10");
             fs::remove(b.dir / "bin/kelvo-boot-update");
             const std::pair<std::vector<std::string>, env_list> runs[] = {
                 {{postinst, "6.1.10", "/boot/vmlinuz-6.1.10"}, {"DEB_MAINT_PARAMS=configure"}},
                 {{postrm, "6.1.10", "/boot/vmlinuz-6.1.10"}, {"DEB_MAINT_PARAMS=remove"}},
                 {{initramfs_hook, "6.1.10", "/boot/initrd.img-6.1.10"}, {}},
                 {{kernel_install, "add", "6.1.10", "/boot/efi/x", "/boot/vmlinuz-6.1.10"}, {}},
             };
             for (const auto& [argv, env] : runs) {
                 run_result r = b.run(argv, env);
                 EXPECT_EQ(r.status, 0) << argv[0] << "\n" << r.err;
                 EXPECT_EQ(r.out + r.err, "") << argv[0];
             }
             fs::create_symlink(KELVO_BOOT_UPDATE, b.dir / "bin/kelvo-boot-update");
         },
         {{0, "6.1.9", os_name}},
         1},
    };
    return table;
}

// The parameter is a pointer, so a row with its function is not copied for each test.
class BootUpdate : public ::testing::TestWithParam<const row*> {};

TEST_P(BootUpdate, CardFollowsTheKernels) {
    if (testing_arm64()) GTEST_SKIP() << "the scripts start the host build";
    if (geteuid() != 0) GTEST_SKIP() << "needs root, for loop devices and mount namespaces";
    for (const char* tool : {"linux-version", "unshare", "flock", "findfs", "sfdisk"})
        if (!installed(tool)) GTEST_SKIP() << tool << " is not installed";
    const row& r = *GetParam();
    for (const char* tool : r.needs)
        if (!installed(tool)) GTEST_SKIP() << tool << " is not installed";
    bed b;
    if (!b.make_card(r.by_partuuid)) GTEST_SKIP() << "no loop device here";
    r.act(b);
    if (HasFatalFailure()) return;
    b.expect_card(r.card, r.device_id ? r.device_id : machine_device_id(), r.files);
    run_result check = b.run({"kelvo-boot-update", "--check"});
    EXPECT_EQ(check.status, r.check) << check.out << check.err;
}

// GoogleTest finds this by the type's namespace and prints the row's name where it would otherwise
// show an address.
void PrintTo(const row* r, std::ostream* os) {
    *os << r->name;
}

std::vector<const row*> all_rows() {
    std::vector<const row*> out;
    for (const row& r : rows())
        out.push_back(&r);
    return out;
}

// GoogleTest requires names that are unique and made of letters and digits, which is why rows are
// named in one word.
std::string row_name(const ::testing::TestParamInfo<const row*>& p) {
    return p.param->name;
}

INSTANTIATE_TEST_SUITE_P(Cases, BootUpdate, ::testing::ValuesIn(all_rows()), row_name);

// The boot.conf a run writes, every optional setting in it, on a card that holds no boot
// partition yet: the defaults of the name and the boot arguments, absolute paths, slots in order.
TEST(BootUpdatePrint, ShowsTheConfigurationItWouldWrite) {
    if (testing_arm64()) GTEST_SKIP() << "the scripts start the host build";
    if (geteuid() != 0) GTEST_SKIP() << "needs root, for mount namespaces";
    if (!installed("linux-version")) GTEST_SKIP() << "linux-version is not installed";
    bed b;
    const std::string d = b.dir.path().string();
    // A plain file of 1 MiB is enough, as --print writes nothing; that spares the test a loop
    // device.
    write_file(b.dir / "card.img", std::string(1 << 20, '\0'));
    b.device_setting = d + "/card.img";
    // Of these three only the two newest appear in the result; 5.10.0-28-arm64 is left out because
    // two are kept by default.
    b.kernel("6.1.9");
    b.kernel("6.1.10", false);
    b.kernel("5.10.0-28-arm64");
    write_file(b.dir / "splash.bmp", "BM");
    fs::create_directory(b.dir / "extra");
    // The alternatives are given with recovery first, and the expected slots follow that order: 0
    // and 1 are recovery, 2 and 3 default. The extra files directory leaves no line in the
    // expected text.
    b.settings.insert(b.settings.end(),
                      {"KELVO_BOOT_DTB2=" + d + "/dtbs/%v/vendor/board.dtb",
                       "KELVO_BOOT_SPLASH=" + d + "/splash.bmp", "KELVO_BOOT_FILES=" + d + "/extra",
                       "KELVO_BOOT_DEVICE_ID=board-7", "KELVO_BOOT_ALTERNATIVES='recovery default'",
                       "KELVO_BOOT_RECOVERY_ARGS='single nomodeset'"});
    run_result r = b.run({"kelvo-boot-update", "--print"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    // Builds the text of one slot exactly as printed, blanks included. The initramfs line is left
    // out for a kernel that has none, as for 6.1.10 here.
    auto slot = [&](int no, const std::string& v, const std::string& name, const std::string& args,
                    bool initrd) {
        return "\nno = " + std::to_string(no) + "\n    name      = " + name +
               "\n    bootargs  = " + args + "\n    linux     = " + d + "/boot/vmlinuz-" + v +
               "\n" + (initrd ? "    initramfs = " + d + "/boot/initrd.img-" + v + "\n" : "") +
               "    atf       = " + d + "/bl31.bin\n    dtb       = " + d + "/dtbs/" + v +
               "/vendor/board.dtb\n    dtb2      = " + d + "/dtbs/" + v +
               "/vendor/board.dtb\n    splash    = " + d + "/splash.bmp\n";
    };
    const std::string recovery = std::string(default_args) + " single nomodeset";
    EXPECT_EQ(r.out, "# Written by kelvo-boot-update from " + d +
                         "/kelvo-boot; every run writes it anew.\ndevice_id = board-7\n" +
                         slot(0, "6.1.10", std::string(os_name) + " (recovery)", recovery, false) +
                         slot(1, "6.1.9", previous + " (recovery)", recovery, true) +
                         slot(2, "6.1.10", os_name, default_args, false) +
                         slot(3, "6.1.9", previous, default_args, true));
    // This directory stands for /var/lib, where a run that writes keeps its configuration.
    EXPECT_FALSE(fs::exists(b.dir / "var/kelvo-boot")) << "--print wrote the configuration";
}

// Settings and command lines that are refused before anything is written, each with its
// message and status: 2 wherever --check is given.
TEST(BootUpdateSettings, RefusedBeforeAnythingIsWritten) {
    if (testing_arm64()) GTEST_SKIP() << "the scripts start the host build";
    if (geteuid() != 0) GTEST_SKIP() << "needs root, for mount namespaces";
    if (!installed("linux-version")) GTEST_SKIP() << "linux-version is not installed";
    struct case_ {
        std::vector<std::string> args;
        const char* drop;  // the setting taken out, by its start
        std::string added; // a line added to the settings
        int status;
        std::string err; // after "kelvo-boot-update: ", {d} standing for the test's directory
    };
    const case_ cases[] = {
        {{}, "KELVO_BOOT_ATF=", "", 1, "KELVO_BOOT_ATF is not set in {d}/kelvo-boot\n"},
        {{"--check"}, "KELVO_BOOT_DTB=", "", 2, "KELVO_BOOT_DTB is not set in {d}/kelvo-boot\n"},
        {{},
         "",
         "KELVO_BOOT_ATF=bl31.bin",
         1,
         "KELVO_BOOT_ATF must be an absolute path: bl31.bin\n"},
        {{}, "", "KELVO_BOOT_KERNELS=0", 1, "KELVO_BOOT_KERNELS must be a number from 1 on: 0\n"},
        {{},
         "",
         "KELVO_BOOT_KERNELS=20; KELVO_BOOT_ALTERNATIVES='default recovery'",
         1,
         "20 kernels with 2 alternatives need more than the 32 slots\n"},
        {{},
         "",
         "KELVO_BOOT_ALTERNATIVES=rescue",
         1,
         "KELVO_BOOT_ALTERNATIVES: 'rescue' is neither default nor recovery\n"},
        {{}, "", "KELVO_BOOT_VERIFY=maybe", 1, "KELVO_BOOT_VERIFY must be yes or no: maybe\n"},
        {{},
         "",
         "KELVO_BOOT_BOOTARGS='ro '",
         1,
         "KELVO_BOOT_BOOTARGS 'ro ' begins or ends with a blank, which a boot.conf line drops\n"},
        {{"--print"},
         "",
         "KELVO_BOOT_NAME='a\tb'",
         1,
         "KELVO_BOOT_NAME 'a?b' holds a control character, which a boot.conf line cannot "
         "hold\n"},
        {{},
         "",
         "KELVO_BOOT_DEVICE=card.img",
         1,
         "KELVO_BOOT_DEVICE must be an absolute path, PARTUUID= or PARTLABEL=: card.img\n"},
        {{"--check"},
         "",
         "KELVO_BOOT_DEVICE=PARTLABEL=kelvo-nowhere-7f3a",
         2,
         "no device has PARTLABEL=kelvo-nowhere-7f3a; the boot partition is left as it is\n"},
        {{"--check", "--bogus"}, "", "", 2, "unknown argument '--bogus'\n"},
        {{"--print", "--install"},
         "",
         "",
         1,
         "--check, --print and --install exclude one another\n"},
    };
    for (const case_& c : cases) {
        SCOPED_TRACE(c.added + c.drop);
        bed b;
        const std::string d = b.dir.path().string();
        write_file(b.dir / "card.img", std::string(1 << 20, '\0'));
        b.device_setting = d + "/card.img";
        b.kernel("6.1.9");
        std::erase_if(b.settings,
                      [&](const std::string& s) { return *c.drop && s.starts_with(c.drop); });
        if (!c.added.empty()) b.settings.push_back(c.added);
        std::vector<std::string> argv{"kelvo-boot-update"};
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        run_result r = b.run(argv);
        std::string err = "kelvo-boot-update: " + c.err;
        for (std::size_t at; (at = err.find("{d}")) != std::string::npos;)
            err.replace(at, 3, d);
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(r.err.substr(0, r.err.find('\n') + 1), err);
        EXPECT_EQ(r.out, "");
        // The outcome at most: no configuration, no record of a card.
        EXPECT_FALSE(fs::exists(b.dir / "var/kelvo-boot/conf"));
        EXPECT_FALSE(fs::exists(b.dir / "var/kelvo-boot/card"));
        EXPECT_EQ(read_file(b.dir / "card.img"), std::string(1 << 20, '\0'));
    }
}

// Every text setting, with a line feed, a carriage return or another control byte in it, is
// refused before anything is written, naming the setting: a line feed would begin a line of
// its own in the boot.conf, such as "no = 9" or "splash = /etc/hostname". A value that only
// begins with "no =" stays within its line.
TEST(BootUpdateSettings, ControlBytesInAnySettingAreRefusedBeforeAnyWrite) {
    if (testing_arm64()) GTEST_SKIP() << "the scripts start the host build";
    if (geteuid() != 0) GTEST_SKIP() << "needs root, for mount namespaces";
    if (!installed("linux-version")) GTEST_SKIP() << "linux-version is not installed";
    const char* const settings[] = {"DEVICE",  "ATF",          "DTB",           "DTB_DIRS",
                                    "DTB2",    "SPLASH",       "FILES",         "DEVICE_ID",
                                    "KERNELS", "ALTERNATIVES", "RECOVERY_ARGS", "BOOTARGS",
                                    "NAME",    "KERNEL_DIR",   "VERIFY",        "ON_FAILURE"};
    const struct {
        std::string bytes, shown;
    } controls[] = {{"\nno = 9\nsplash = /etc/hostname", "?no = 9?splash = /etc/hostname"},
                    {"\r", "?"},
                    {"\x01", "?"},
                    {"\x7f", "?"}};
    for (const char* setting : settings) {
        for (const auto& c : controls) {
            SCOPED_TRACE(std::string(setting) + " " + c.shown);
            bed b;
            write_file(b.dir / "card.img", std::string(1 << 20, '\0'));
            b.device_setting = (b.dir / "card.img").string();
            b.kernel("6.1.9");
            const std::string name = std::string("KELVO_BOOT_") + setting;
            std::erase_if(b.settings,
                          [&](const std::string& line) { return line.starts_with(name + "="); });
            b.settings.push_back(name + "='x" + c.bytes + "y'");
            run_result r = b.run({"kelvo-boot-update", "--install"});
            EXPECT_EQ(r.status, 1);
            EXPECT_EQ(r.err, "kelvo-boot-update: " + name + " 'x" + c.shown +
                                 "y' holds a control character, which a boot.conf line cannot "
                                 "hold\n");
            EXPECT_EQ(b.run({"kelvo-boot-update", "--check"}).status, 2);
            EXPECT_FALSE(fs::exists(b.dir / "var/kelvo-boot/conf"));
            EXPECT_EQ(read_file(b.dir / "card.img"), std::string(1 << 20, '\0'));
        }
    }
    bed b;
    write_file(b.dir / "card.img", std::string(1 << 20, '\0'));
    b.device_setting = (b.dir / "card.img").string();
    b.kernel("6.1.9");
    b.settings.push_back("KELVO_BOOT_NAME='no = 9'");
    run_result r = b.run({"kelvo-boot-update", "--print"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("\nno = 0\n    name      = no = 9\n"), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find("\nno = 9"), std::string::npos) << r.out;
}

// A user other than root is told that root is needed, before anything is read or written.
TEST(BootUpdateSettings, RootIsNeeded) {
    if (testing_arm64()) GTEST_SKIP() << "the scripts start the host build";
    if (geteuid() != 0) GTEST_SKIP() << "needs root, for mount namespaces";
    if (!installed("setpriv")) GTEST_SKIP() << "setpriv is not installed";
    bed b;
    write_file(b.dir / "card.img", std::string(1 << 20, '\0'));
    b.device_setting = (b.dir / "card.img").string();
    b.system_tool("setpriv");
    fs::permissions(b.dir.path(), fs::perms::others_read | fs::perms::others_exec,
                    fs::perm_options::add);
    for (const auto& [mode, status] : {std::pair{"--install", 1}, {"--check", 2}}) {
        run_result r = b.run({"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups",
                              "kelvo-boot-update", mode});
        EXPECT_EQ(r.status, status) << mode;
        EXPECT_EQ(r.err,
                  "kelvo-boot-update: root is needed: the boot partition, /var/lib/kelvo-boot "
                  "and /run/kelvo-boot are root's\n");
    }
    EXPECT_FALSE(fs::exists(b.dir / "run/kelvo-boot"));
}

// Without a root entry in /etc/fstab there are no default boot arguments.
TEST(BootUpdateSettings, BootArgumentsNeedTheRootOfFstab) {
    if (testing_arm64()) GTEST_SKIP() << "the scripts start the host build";
    if (geteuid() != 0) GTEST_SKIP() << "needs root, for mount namespaces";
    bed b;
    write_file(b.dir / "card.img", std::string(1 << 20, '\0'));
    b.device_setting = (b.dir / "card.img").string();
    b.kernel("6.1.9");
    // The root entry is commented out and the other is for /home: neither may be taken for the
    // root.
    write_file(b.dir / "fstab", "# UUID=1 / ext4 defaults 0 1\nUUID=2 /home ext4 defaults 0 2\n");
    run_result r = b.run({"kelvo-boot-update", "--print"});
    EXPECT_EQ(r.status, 1);
    // The message names the settings file in use, so the path is the test's and not the one under
    // /etc/default.
    EXPECT_EQ(r.err,
              "kelvo-boot-update: /etc/fstab has no entry for /; set KELVO_BOOT_BOOTARGS in " +
                  (b.dir / "kelvo-boot").string() + "\n");
}

} // namespace
} // namespace kt
