// kelvo-boot-update and its hooks, run as the package manager runs them: the hooks with their
// arguments and DEB_MAINT_PARAMS, standard output a pipe that must stay empty, the settings in a
// file of the test's own, and a loop device for the card. Each run has a mount namespace of its
// own, in which the test's directories stand for /var/lib, /run/lock, /etc/default, /etc/fstab
// and os-release, so that the programs' fixed paths are the test's.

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

// The PRETTY_NAME that the constructor of bed writes to os-release; the expected slot names are
// built from it.
const char* const os_name = "Kelvo Test OS 1";
// What the root line of the fstab written by bed must turn into: its UUID as root=, followed by ro
// quiet.
const char* const default_args = "root=UUID=0a1b2c3d ro quiet";
// 4 MiB, which is also the size of the partition that make_card makes: 8192 sectors of 512 bytes.
const std::size_t card_size = 4u << 20;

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
    // Sets up a machine that is configured but has no kernel and no card; a test adds these with
    // kernel() and make_card(), or names a device itself.
    bed() {
        for (const char* d : {"boot", "dtbs", "var", "lock", "default", "bin", "other"})
            fs::create_directories(dir / d);
        write_file(dir / "bl31.bin", pattern(1000, 7));
        // The root entry comes last, behind a comment and another mount, so the program has to
        // search for it.
        write_file(dir / "fstab", "# a comment\nUUID=77 /boot/firmware vfat defaults 0 2\n"
                                  "UUID=0a1b2c3d / ext4 errors=remount-ro 0 1\n");
        write_file(dir / "os-release",
                   std::string("NAME=Kelvo\nPRETTY_NAME=\"") + os_name + "\"\n");
        // The programs are found through the test's bin directory, which run() puts first in PATH;
        // a row can take one away by removing its link.
        fs::create_symlink(KELVO_DEFAULT_CONF, dir / "bin/kelvo-conf");
        fs::create_symlink(KELVO_DEFAULT_UNCONF, dir / "bin/kelvo-unconf");
        fs::create_symlink(KELVO_BOOT_UPDATE, dir / "bin/kelvo-boot-update");
        chroot(1);
        // The first device tree directory does not exist, so the search has to go on to the
        // second, where %v stands for the kernel version. KELVO_BOOT_DEVICE is missing here
        // because run() writes it.
        settings = {"KELVO_BOOT_ATF=" + (dir / "bl31.bin").string(),
                    "KELVO_BOOT_DTB=vendor/board.dtb",
                    "KELVO_BOOT_DTB_DIRS=\"" + (dir / "nowhere").string() + " " +
                        (dir / "dtbs/%v").string() + "\"",
                    "KELVO_BOOT_KERNEL_DIR=" + (dir / "boot").string()};
    }

    // A card of its own: a loop device over a blank file, or partition 1 of a partitioned one,
    // named in the settings by its path or by its PARTUUID. False where none could be set up.
    bool make_card(bool by_partuuid = false) {
        write_file(dir / "card.img", "");
        // With a partition table the file is 5 MiB: the partition starts at sector 2048, which is
        // 1 MiB, and takes the other 4.
        fs::resize_file(dir / "card.img", card_size + (by_partuuid ? 1u << 20 : 0));
        if (by_partuuid) {
            // A disk identifier of its own, so that no other test's disk has its PARTUUID.
            std::random_device random;
            // Eight hex digits and the closing zero. The bit set below keeps the first digit from
            // being 0.
            char id[9];
            std::snprintf(id, sizeof id, "%08x", random() | 0x10000000u);
            run_result r = run_command({"sh", "-c",
                                        "printf 'label: dos\\nlabel-id: 0x" + std::string(id) +
                                            "\\nstart=2048, size=8192, type=da\\n' | "
                                            "sfdisk -q " +
                                            (dir / "card.img").string()});
            if (r.status != 0) return false;
            // Attached after sfdisk has written the table to the file, and before the partition,
            // which is added to this loop device.
            loop.emplace(dir / "card.img");
            if (loop->device().empty()) return false;
            part.emplace(loop->device(), 2048, 8192);
            card = part->device();
            // On a DOS-labelled disk the PARTUUID is the disk identifier and the partition number
            // in two digits, so 1a2b3c4d gives 1a2b3c4d-01.
            device_setting = "PARTUUID=" + std::string(id) + "-01";
        } else {
            loop.emplace(dir / "card.img");
            card = loop->device();
            device_setting = card;
        }
        return !card.empty();
    }

    // Kernel files of a version: the kernel, an initramfs and the device tree. Their contents
    // stay known when the files go, for what the card holds.
    void kernel(const std::string& v, bool with_initrd = true, bool with_dtb = true) {
        // A seed from 1 to 97 taken from the version, so one version has the same contents
        // whenever it is made again during a run. The kernel's size follows from it: 20512 bytes
        // for seed 1, 69664 for seed 97.
        const unsigned seed = static_cast<unsigned>(std::hash<std::string>{}(v) % 97 + 1);
        kernels[v] = pattern(20000 + 512 * seed, seed);
        write_file(dir / ("boot/vmlinuz-" + v), kernels[v]);
        // Without an initramfs the version gets no entry in initrds, and a slot_want for it must
        // say initrd = false.
        if (with_initrd) new_initrd(v, pattern(3000 + seed, seed + 1));
        if (with_dtb) {
            fs::create_directories(dir / "dtbs" / v / "vendor");
            write_file(dir / "dtbs" / v / "vendor/board.dtb", device_tree(200 + seed, seed));
        }
    }
    // Also replaces the initramfs of a kernel that exists, both on disk and in what expect_card
    // compares with.
    void new_initrd(const std::string& v, const std::string& content) {
        initrds[v] = content;
        write_file(dir / ("boot/initrd.img-" + v), content);
    }
    // The device tree stays, and so do the remembered contents, because a card may rightly hold a
    // kernel whose files are gone. A missing initramfs is no error for fs::remove.
    void remove_kernel(const std::string& v) {
        fs::remove(dir / ("boot/vmlinuz-" + v));
        fs::remove(dir / ("boot/initrd.img-" + v));
    }

    // What ischroot says: 0 in a chroot, 1 not, 2 cannot tell.
    void chroot(int status) {
        // A stub that exits with the given status, found before the system's ischroot through
        // PATH.
        write_file(dir / "bin/ischroot", "#!/bin/sh\nexit " + std::to_string(status) + "\n");
        fs::permissions(dir / "bin/ischroot", fs::perms::owner_all);
    }

    // Runs a command in the machine's namespace, with an environment of the settings file and
    // the given entries only.
    run_result run(const std::vector<std::string>& argv, const env_list& env = {}) {
        // Written anew for each run, so a test can change settings or device_setting between two
        // runs. The device comes first, and a later line in settings can set it again, as some
        // refused cases do.
        write_file(dir / "kelvo-boot", "# the test's settings\nKELVO_BOOT_DEVICE=" +
                                           device_setting + "\n" + joined(settings));
        const std::string d = dir.path().string();
        std::string binds;
        // The mounts are chained with &&, so the program does not start on the real paths when one
        // of them fails.
        for (const auto& [from, to] : {std::pair{"var", "/var/lib"},
                                       {"lock", "/run/lock"},
                                       {"default", "/etc/default"},
                                       {"fstab", "/etc/fstab"},
                                       {"os-release", "/etc/os-release"}})
            binds += "mount --bind " + d + "/" + from + " " + to + " && ";
        const std::string path = "PATH=" + d + "/bin:/usr/sbin:/usr/bin:/sbin:/bin";
        // The second sh becomes $0 of the inner shell and the rest its arguments. env -i drops the
        // caller's environment, and its assignments must stand before the command, which is why
        // env is added ahead of argv.
        std::vector<std::string> cmd{"unshare", "--mount", "sh", "-c", binds + "exec \"$@\"",
                                     "sh",      "env",     "-i", path};
        // Left out, the program falls back to /etc/default/kelvo-boot, which the mounts above lead
        // to the test's default directory.
        if (use_settings_file) cmd.push_back("KELVO_BOOT_CONFIG=" + d + "/kelvo-boot");
        cmd.insert(cmd.end(), env.begin(), env.end());
        cmd.insert(cmd.end(), argv.begin(), argv.end());
        return run_command(cmd, dir.path());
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

    // Declared first and so destroyed last: the partition and the loop device let go of card.img
    // before its directory is removed.
    scratch_dir dir;
    std::vector<std::string> settings;
    bool use_settings_file = true;
    // card is the device that the test reads; device_setting is what the settings call it, which
    // may be a PARTUUID or, on purpose, a path that does not exist.
    std::string card, device_setting;

  private:
    std::map<std::string, std::string> kernels, initrds;
    static std::string joined(const std::vector<std::string>& lines) {
        std::string text;
        for (const std::string& line : lines)
            text += line + "\n";
        return text;
    }
    // part lies on loop, so it is declared after it and goes away before it.
    std::optional<loop_device> loop;
    std::optional<added_partition> part;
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
    std::function<void(bed&)> act; // from a blank card, the settings and no kernel
    std::vector<slot_want> card;   // what the card holds at the end
    // In the table, 1 goes with a card that lags behind the kernels, and 2 with settings, kernels
    // or a card that the check cannot work from.
    int check = 0;                 // what kelvo-boot-update --check says then
    const char* device_id = "";
    // The fields are filled by position, so a row that sets a later one has to write out those
    // before it.
    bool by_partuuid = false;
    std::vector<const char*> needs = {}; // tools beyond those every row needs
    std::vector<std::string> files = {}; // the extra files the card lists
};

const std::vector<row>& rows() {
    // Built on the first call and kept until the program ends, so the pointers that all_rows()
    // hands to the tests stay valid.
    static const std::vector<row> table = {
        {"FirstKernel",
         [](bed& b) {
             b.kernel("6.1.9");
             b.install();
             // The card was written with this kernel already, so the hook must notice that nothing
             // has changed.
             expect_done(b.installed("6.1.9"), " is up to date; nothing written");
         },
         {{0, "6.1.9", os_name}}},
        {"CardWithoutBootPartition",
         [](bed& b) {
             b.kernel("6.1.9");
             // A hook does not write to a card it cannot recognise; the first write is left to
             // --install.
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
             // The new kernel takes slot 0 and the plain name, and 6.1.9 moves to slot 1 as the
             // previous one.
             run_result r = b.installed("6.1.10");
             expect_done(r, "\nUpdated in place: ");
             // Reading back is the default; the next row turns it off.
             EXPECT_NE(r.err.find("\nVerified "), std::string::npos) << r.err;
         },
         {{0, "6.1.10", os_name}, {1, "6.1.9", previous}}},
        {"WithoutReadBack",
         [](bed& b) {
             // Set before the first write, so it holds for both runs.
             b.settings.push_back("KELVO_BOOT_VERIFY=no");
             b.kernel("6.1.9");
             b.install();
             b.kernel("6.1.10");
             run_result r = b.installed("6.1.10");
             expect_done(r, "\nUpdated in place: ");
             // Searched without the line feed and blank, so the word must not appear anywhere.
             EXPECT_EQ(r.err.find("Verified"), std::string::npos) << r.err;
         },
         {{0, "6.1.10", os_name}, {1, "6.1.9", previous}}},
        // The order is linux-version's, whatever it is: here a stub's, which sorts as text.
        {"OrderOfLinuxVersion",
         [](bed& b) {
             // Any call but sort --reverse exits 2, so the row also pins how the program calls
             // linux-version. As text 6.1.9 is greater than 6.1.10, because 9 is greater than 1,
             // and it keeps slot 0.
             write_file(b.dir / "bin/linux-version",
                        "#!/bin/sh\n[ \"$*\" = 'sort --reverse' ] || exit 2\nexec sort -r\n");
             fs::permissions(b.dir / "bin/linux-version", fs::perms::owner_all);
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
             // Two kernels are kept by default: 6.1.9 leaves the card although its files are still
             // in the kernel directory.
             expect_done(b.installed("6.1.11"));
         },
         {{0, "6.1.11", os_name}, {1, "6.1.10", previous}}},
        {"NewestRemoved",
         [](bed& b) {
             b.kernel("6.1.9");
             b.kernel("6.1.10");
             b.install();
             // The remaining kernel moves up to slot 0 and loses the (previous) in its name.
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
             // Three calls that must change nothing: a removal within an upgrade, a purge, and an
             // install hook run for an aborted removal. The card therefore still holds 6.1.10,
             // whose files are gone, and --check answers 1.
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
             // 5000 bytes, where kernel() made between 3001 and 3097, so the old and new contents
             // differ in length too.
             b.new_initrd("6.1.9", pattern(5000, 11));
             expect_done(
                 b.hook(initramfs_hook, {"6.1.9", (b.dir / "boot/initrd.img-6.1.9").string()}),
                 "\nUpdated in place: ");
             // The hook before it has already written the new initramfs, so a kernel hook that
             // follows must not write again.
             expect_done(b.installed("6.1.9"), " is up to date; nothing written");
         },
         {{0, "6.1.9", os_name}}},
        {"KernelWithoutInitrd",
         [](bed& b) {
             b.kernel("6.1.9");
             b.install();
             // The slot must then have no initramfs at all, and in particular not the one of
             // 6.1.9.
             b.kernel("6.1.10", false);
             expect_done(b.installed("6.1.10"));
         },
         {{0, "6.1.10", os_name, default_args, false}, {1, "6.1.9", previous}}},
        // Its files lie outside the kernel directory and count for every later run.
        {"KernelInstallAdd",
         [](bed& b) {
             b.kernel("6.1.9");
             b.install();
             b.kernel("6.2.0");
             // Both files leave the kernel directory, and the initramfs gets another name pattern,
             // so the program can know them only from the arguments. The device tree stays where
             // the settings look for it.
             fs::rename(b.dir / "boot/vmlinuz-6.2.0", b.dir / "other/vmlinuz-6.2.0");
             fs::rename(b.dir / "boot/initrd.img-6.2.0", b.dir / "other/initrd-6.2.0");
             run_result r = b.run({kernel_install, "add", "6.2.0", "/boot/efi/x/6.2.0",
                                   (b.dir / "other/vmlinuz-6.2.0").string(),
                                   (b.dir / "other/initrd-6.2.0").string()});
             expect_done(r, "\nUpdated in place: ");
             // Tested here because run() does not look at standard output as hook() does.
             EXPECT_EQ(r.out, "");
             // A run for another kernel must remember 6.2.0, which it cannot find in the kernel
             // directory.
             expect_done(b.installed("6.1.9"), " is up to date; nothing written");
         },
         {{0, "6.2.0", os_name}, {1, "6.1.9", previous}}},
        // A kernel in the kernel directory that kernel-install adds too counts once.
        {"KernelInstallAddOfAKernelInTheKernelDirectory",
         [](bed& b) {
             b.kernel("6.1.9");
             b.install();
             b.kernel("6.1.10");
             // Counted twice, 6.1.10 would fill both slots and push 6.1.9 off the card.
             expect_done(b.run({kernel_install, "add", "6.1.10", "/boot/efi/x/6.1.10",
                                (b.dir / "boot/vmlinuz-6.1.10").string(),
                                (b.dir / "boot/initrd.img-6.1.10").string()}));
             expect_done(b.installed("6.1.10"), " is up to date; nothing written");
         },
         {{0, "6.1.10", os_name}, {1, "6.1.9", previous}}},
        {"KernelInstallRemove",
         [](bed& b) {
             b.kernel("6.1.9");
             b.install();
             b.kernel("6.2.0", false);
             fs::rename(b.dir / "boot/vmlinuz-6.2.0", b.dir / "other/vmlinuz-6.2.0");
             // With no initramfs, the kernel is the only file passed.
             expect_done(b.run({kernel_install, "add", "6.2.0", "/boot/efi/x/6.2.0",
                                (b.dir / "other/vmlinuz-6.2.0").string()}));
             // The kernel file still lies in other, so it is the remove call, not a missing file,
             // that takes 6.2.0 off the card.
             run_result r = b.run({kernel_install, "remove", "6.2.0", "/boot/efi/x/6.2.0"});
             expect_done(r, "\nUpdated in place: ");
             EXPECT_EQ(r.out, "");
         },
         {{0, "6.1.9", os_name}}},
        {"RecoveryAlternatives",
         [](bed& b) {
             // Two kernels with two alternatives make four slots: first both kernels as default,
             // then both as recovery, with single added to the boot arguments.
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
             // %v is replaced wherever it occurs, and (previous) is added after that. The boot
             // arguments set on the next line take the place of those from fstab.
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
             // Takes out the device id, which must still be the last setting here. The next run
             // has to take it from the card.
             b.settings.pop_back();
             b.kernel("6.1.10");
             expect_done(b.installed("6.1.10"));
         },
         {{0, "6.1.10", os_name}, {1, "6.1.9", previous}},
         0,
         "board \"7\" \\ x"},
        // The package's own settings file, with the device in the environment, which counts
        // for nothing.
        {"NotConfigured",
         [](bed& b) {
             b.kernel("6.1.9");
             b.install();
             // Copied to the directory that stands for /etc/default, where the program looks once
             // KELVO_BOOT_CONFIG is not given.
             fs::copy_file(hooks / "kelvo-boot.default", b.dir / "default/kelvo-boot");
             b.use_settings_file = false;
             b.kernel("6.1.10");
             const std::string message = "kelvo-boot-update: KELVO_BOOT_DEVICE is not set in "
                                         "/etc/default/kelvo-boot; the boot partition is left "
                                         "alone\n";
             std::vector<std::string> argv{postinst, "6.1.10", "/boot/vmlinuz-6.1.10"};
             // Goes through run(), since hook() passes no variable but the maintainer parameters.
             run_result r =
                 b.run(argv, {"DEB_MAINT_PARAMS=configure", "KELVO_BOOT_DEVICE=" + b.card});
             EXPECT_EQ(r.status, 0);
             EXPECT_EQ(r.out, "");
             // The whole text is compared, so the hook may add no warning of its own.
             EXPECT_EQ(r.err, message);
         },
         {{0, "6.1.9", os_name}},
         2},
        {"Chroot",
         [](bed& b) {
             b.kernel("6.1.9");
             b.install();
             // In a chroot the hook leaves the card alone and still exits 0, so that a package
             // install there does not fail.
             b.chroot(0);
             b.kernel("6.1.10");
             run_result r = b.installed("6.1.10");
             EXPECT_EQ(r.status, 0);
             EXPECT_EQ(r.err, "kelvo-boot-update: in a chroot: the boot partition is left alone "
                              "(kelvo-boot-update --install writes it)\n");
             // Looked at in the middle of the row, because the --install that follows changes the
             // card even in a chroot.
             b.expect_card({{0, "6.1.9", os_name}});
             b.install();
         },
         {{0, "6.1.10", os_name}, {1, "6.1.9", previous}}},
        // ischroot cannot tell: the card is meant, and missing.
        {"DeviceAbsent",
         [](bed& b) {
             b.kernel("6.1.9");
             b.install();
             b.chroot(2);
             // Only the setting changes; b.card still names the loop device, so the end of the
             // test can see that it was left alone.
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
             // The hook exits 0 where the program alone exits 1. Its own warning must follow the
             // program's message directly, as the joined text requires.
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
             // The kernel and initramfs exist without a device tree. The message names both
             // directories searched, with %v already replaced.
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
             // Written directly and not through kernel(), as only the name matters. The hook is
             // called for 6.1.9, so the bad name has to be found by the scan of the directory; the
             // message shows the line feed as a question mark.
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
             // Made complete first and then given a directory in place of the image, so nothing
             // else about this kernel can be the reason for the refusal.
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
             // 4 MiB, as much as the whole card, which leaves no room for the metadata and the
             // other images.
             write_file(b.dir / "boot/vmlinuz-6.1.10", pattern(card_size, 3));
             expect_refused(b.installed("6.1.10"), 1, "ERROR: ");
             // Removed so that --check at the end compares the card with 6.1.9 alone and finds it
             // up to date.
             fs::remove(b.dir / "boot/vmlinuz-6.1.10");
         },
         {{0, "6.1.9", os_name}}},
        // The second run waits for the first, which holds the lock, and then does its work.
        {"TwoRunsAtOnce",
         [](bed& b) {
             b.kernel("6.1.9");
             b.install();
             b.kernel("6.1.10");
             // A background flock stands in for the first run and keeps the lock for a second. The
             // hook starts only once the file held exists, so it is sure to find the lock taken.
             // Its messages go to a file and its status is saved, since wait comes before both are
             // passed on.
             run_result r =
                 b.run({"sh", "-c",
                        "flock /run/lock/kelvo-boot-update.lock sh -c 'touch held; sleep 1' & "
                        "until [ -e held ]; do sleep 0.02; done; "
                        "DEB_MAINT_PARAMS=configure \"$0\" 6.1.10 /boot/vmlinuz-6.1.10 2>err; "
                        "status=$?; wait; cat err >&2; exit $status",
                        postinst});
             EXPECT_EQ(r.out, "");
             expect_done(r, "kelvo-boot-update: waiting for another run to end "
                            "(/run/lock/kelvo-boot-update.lock)\n");
             EXPECT_NE(r.err.find("\nUpdated in place: "), std::string::npos) << r.err;
         },
         {{0, "6.1.10", os_name}, {1, "6.1.9", previous}}},
        {"ByPartuuid",
         [](bed& b) {
             // Nothing here differs from an ordinary second kernel; the last field of the row has
             // make_card name the card by its PARTUUID.
             b.kernel("6.1.9");
             b.install();
             b.kernel("6.1.10");
             expect_done(b.installed("6.1.10"));
         },
         {{0, "6.1.10", os_name}, {1, "6.1.9", previous}},
         0,
         "",
         true},
        // The extra files come from their directory as it is at each run.
        {"ExtraFiles",
         [](bed& b) {
             // expect_card reads the extra files from a directory of this name.
             fs::create_directory(b.dir / "extra");
             write_file(b.dir / "extra/uEnv.txt", "console=ttyS2\n");
             b.settings.push_back("KELVO_BOOT_FILES=" + (b.dir / "extra").string());
             b.kernel("6.1.9");
             b.install();
             // Added between the two runs; the list expected below has both files, sorted by name.
             write_file(b.dir / "extra/board-rev2.dtb", device_tree(300, 4));
             b.kernel("6.1.10");
             expect_done(b.installed("6.1.10"));
         },
         {{0, "6.1.10", os_name}, {1, "6.1.9", previous}},
         0,
         "",
         false,
         {},
         {"board-rev2.dtb", "uEnv.txt"}},
        // A new card's FAT file system is overwritten only when asked.
        {"FirstWriteOverAFileSystem",
         [](bed& b) {
             // A fatal failure ends only this lambda; the test then stops before it looks at the
             // card.
             ASSERT_EQ(run_command({"mkfs.vfat", b.card}).status, 0);
             b.kernel("6.1.9");
             run_result r = b.run({"kelvo-boot-update", "--install"});
             EXPECT_EQ(r.status, 1);
             // --install reports this refusal on standard output, where the hooks must stay
             // silent.
             EXPECT_NE(r.out.find(" holds a vfat file system; add --force to overwrite it\n"),
                       std::string::npos)
                 << r.out;
             // blkid -p probes the device itself and not its cache, so this shows that the refused
             // run left the file system in place.
             EXPECT_EQ(run_command({"blkid", "-p", "-o", "value", "-s", "TYPE", b.card}).out,
                       "vfat\n");
             expect_done(b.run({"kelvo-boot-update", "--install", "--force"}));
         },
         {{0, "6.1.9", os_name}},
         0,
         "",
         false,
         {"mkfs.vfat", "blkid"}},
        // The package removed, the hooks left behind as conffiles: each does nothing.
        {"PackageRemoved",
         [](bed& b) {
             b.kernel("6.1.9");
             b.install();
             b.kernel("6.1.10");
             // Takes away just the link to the program; the hooks themselves run from the source
             // tree as before.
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
                 // Silent on both streams, not just successful.
                 EXPECT_EQ(r.out + r.err, "") << argv[0];
             }
             // Put back because the test ends with a --check, which answers 1: 6.1.10 is there and
             // the card lacks it.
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
    // Missing tools and rights skip the test and do not fail it.
    for (const char* tool : {"linux-version", "unshare", "flock", "findfs", "sfdisk"})
        if (!installed(tool)) GTEST_SKIP() << tool << " is not installed";
    const row& r = *GetParam();
    for (const char* tool : r.needs)
        if (!installed(tool)) GTEST_SKIP() << tool << " is not installed";
    bed b;
    if (!b.make_card(r.by_partuuid)) GTEST_SKIP() << "no loop device here";
    r.act(b);
    // A row that failed fatally may have stopped before its last step, so its card is not worth
    // comparing.
    if (HasFatalFailure()) return;
    b.expect_card(r.card, r.device_id, r.files);
    // Comes after the card was read, so what the comparison saw is the work of the row alone.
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
        // An empty string takes nothing out.
        const char* drop;  // the setting taken out, by its start
        std::string added; // a line added to the settings
        int status;
        std::string err; // after "kelvo-boot-update: ", {d} standing for the test's directory
    };
    // Apart from the change it names, a case has valid settings and a kernel, so the expected
    // message can come from that change alone. For example, 20 kernels with 2 alternatives make 40
    // slots, more than 32. Control characters appear in the messages as a question mark.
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
         "the name of kernel 6.1.9 'a?b' holds a control character, which a boot.conf line "
         "cannot hold\n"},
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
    // Each case gets a new machine, so a setting from one cannot reach the next.
    for (const case_& c : cases) {
        SCOPED_TRACE(c.added + c.drop);
        bed b;
        const std::string d = b.dir.path().string();
        write_file(b.dir / "card.img", std::string(1 << 20, '\0'));
        b.device_setting = d + "/card.img";
        b.kernel("6.1.9");
        // The test of *c.drop is needed because every string starts with the empty one, which
        // would clear all settings.
        std::erase_if(b.settings,
                      [&](const std::string& s) { return *c.drop && s.starts_with(c.drop); });
        // Added at the end, so it also takes the place of an earlier line for the same setting,
        // such as the valid device.
        if (!c.added.empty()) b.settings.push_back(c.added);
        std::vector<std::string> argv{"kelvo-boot-update"};
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        run_result r = b.run(argv);
        std::string err = "kelvo-boot-update: " + c.err;
        // Replaces each {d} in turn, 3 being its length. The loop ends because the directory's
        // path has no {d} of its own.
        for (std::size_t at; (at = err.find("{d}")) != std::string::npos;)
            err.replace(at, 3, d);
        EXPECT_EQ(r.status, c.status);
        // Compares the first line only, so more text may follow it. Output without a line feed
        // gives an empty string here and fails.
        EXPECT_EQ(r.err.substr(0, r.err.find('\n') + 1), err);
        EXPECT_EQ(r.out, "");
        EXPECT_FALSE(fs::exists(b.dir / "var/kelvo-boot"));
        // The card must still be all zeros, which proves that the refusal came before the first
        // write.
        EXPECT_EQ(read_file(b.dir / "card.img"), std::string(1 << 20, '\0'));
    }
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
