// boot.conf as the compiler reads it: every rule that ends a run, shown by the message a user
// sees, and the rules that let a run go on.

#include "harness.h"
#include "partition.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>

namespace kt {
namespace {

const std::string& slot0 = minimal_slot;

// Each test gets a fresh object and so its own scratch directory. SetUp() fills conf/ there,
// compile() replaces boot.conf and runs the compiler inside the directory, and the test then
// compares the printed text and reads out.img back through the partition helpers. Runs within one
// test share the directory, so an out.img from an earlier run is still there for the next unless
// the test removes it.
class ConfReader : public ::testing::Test {
  protected:
    void SetUp() override {
        // Three small payloads of different sizes. LinesAreSplitTrimmedAndIgnoredByTheRules
        // depends on these numbers for the total size it expects.
        make_minimal_conf(dir / "conf", {.kernel = 300, .atf = 200, .dtb = 100});
    }
    // The run starts in the scratch directory and names its paths relative to it, so messages read
    // "conf/boot.conf" whatever the directory is called. Tests that need another kind of
    // boot.conf, or options, call run_conf() themselves, because this function would write a plain
    // file first.
    run_result compile(const std::string& boot_conf, const std::string& conf_arg = "conf") {
        write_file(dir / "conf/boot.conf", boot_conf);
        return run_conf({conf_arg, "out.img"}, dir.path());
    }
    scratch_dir dir;
};

// One refused boot.conf. The out text is compared as a whole, so a case also fails on an extra
// warning or a second error.
struct failing_conf {
    const char* what;
    std::string conf;
    std::string out;
};

TEST_F(ConfReader, RefusedConfigurationsPrintTheirMessageAndLeaveNoTarget) {
    // One character more than the 31 that a device_id may have; DeviceIdOf31CharactersIsTaken
    // covers the other side of the limit.
    const std::string long_id(32, 'i');
    // Messages with [line] come from the line being read. Those without it concern a whole slot,
    // which is checked when the next no line or the end of the file closes it: "no = 0" then "no =
    // 1" complains of slot 0, not 1. 4294967296 is 2^32 and would become slot 0 if cut to 32 bits.
    // In the carriage return case three lines end in one, but the warning comes once, at the
    // first.
    const failing_conf cases[] = {
        {"key before first slot", "name = x\n",
         "ERROR: conf/boot.conf[1]: Config has to start with no=[idx]\n"},
        {"image key before first slot", "# c\n\nlinux = k\n",
         "ERROR: conf/boot.conf[3]: Config has to start with no=[idx]\n"},
        {"unknown key before first slot", "nmae = x\n",
         "ERROR: conf/boot.conf[1]: Config has to start with no=[idx]\n"},
        {"keys are case-sensitive", "NO = 0\n",
         "ERROR: conf/boot.conf[1]: Config has to start with no=[idx]\n"},
        {"empty key before first slot", "= x\n",
         "ERROR: conf/boot.conf[1]: Config has to start with no=[idx]\n"},
        {"slot 32", "no = 32\n",
         "ERROR: conf/boot.conf[1]: no out of range (is 32, must be 0-31)\n"},
        {"negative slot", "no = -1\n",
         "ERROR: conf/boot.conf[1]: no out of range (is -1, must be 0-31)\n"},
        {"number past 32 bits is not narrowed", "no = 4294967296\n",
         "ERROR: conf/boot.conf[1]: no out of range (is 4294967296, must be 0-31)\n"},
        {"number past a long saturates", "no = 99999999999999999999999\n",
         "ERROR: conf/boot.conf[1]: no out of range (is 9223372036854775807, must be 0-31)\n"},
        {"two no lines in a row", "no = 0\nno = 1\n",
         "ERROR: conf/boot.conf: Configuration slot no=0 is missing a name\n"},
        {"no images", "no = 3\nname = a\n",
         "ERROR: conf/boot.conf: Configuration slot no=3 is missing 'linux' image\n"},
        {"first missing image in table order", "no = 0\nname = a\nlinux = k\n",
         "ERROR: conf/boot.conf: Configuration slot no=0 is missing 'atf' image\n"},
        {"missing dtb", "no = 0\nname = a\nlinux = k\natf = a\n",
         "ERROR: conf/boot.conf: Configuration slot no=0 is missing 'dtb' image\n"},
        {"slot number twice", slot0 + slot0,
         "ERROR: conf/boot.conf: Configuration slot no=0 is already taken by 'conf/boot.conf'\n"},
        {"second device_id", "device_id = a\ndevice_id = b\n",
         "ERROR: conf/boot.conf[2]: multiple device_id are not allowed\n"},
        {"device_id of 32 characters", "device_id = " + long_id + "\n",
         "ERROR: conf/boot.conf[1]: device_id is too long (max 31 chars)\n"},
        {"image key twice in a slot", slot0 + "linux = a\n",
         "ERROR: conf/boot.conf[6]: Image 'linux' is already set for no=0\n"},
        {"image that does not resolve", "no = 0\nname = a\nlinux = missing\n",
         "ERROR: Can't resolve path 'conf/missing' (" + error_text(ENOENT) + ")\n"},
        {"path error comes before the duplicate", slot0 + "dtb = gone\n",
         "ERROR: Can't resolve path 'conf/gone' (" + error_text(ENOENT) + ")\n"},
        {"carriage return stays in an image path", "no = 0\r\nname = a\r\nlinux = k\r\n",
         "WARNING: conf/boot.conf[1]: the line ends in a carriage return (DOS line endings), "
         "which its value keeps\n"
         "ERROR: Can't resolve path 'conf/k\\x0d' (" +
             error_text(ENOENT) + ")\n"},
    };
    for (const failing_conf& c : cases) {
        SCOPED_TRACE(c.what);
        run_result r = compile(c.conf);
        EXPECT_EQ(r.status, 1);
        // Errors are expected on standard output, with standard error left empty.
        EXPECT_EQ(r.out, c.out);
        EXPECT_EQ(r.err, "");
        // The cases share one directory and none may create the target, so a file left by one case
        // would fail here at once.
        EXPECT_FALSE(fs::exists(dir / "out.img"));
    }
}

TEST_F(ConfReader, MessagesShowThePathAsFormedFromTheArgument) {
    // The file name is joined on with a slash and the argument is not tidied, so "conf/" gives
    // "conf//boot.conf". A bootargs line before any slot is just a short way to get a message that
    // holds the path.
    run_result r = compile("bootargs = x\n", "conf/");
    EXPECT_EQ(r.out, "ERROR: conf//boot.conf[1]: Config has to start with no=[idx]\n");
    r = compile("bootargs = x\n", (dir / "conf").string());
    EXPECT_EQ(r.out, "ERROR: " + (dir / "conf").string() +
                         "/boot.conf[1]: Config has to start with no=[idx]\n");
}

TEST_F(ConfReader, MissingOrUnreadableBootConf) {
    fs::remove(dir / "conf/boot.conf");
    run_result r = run_conf({"conf", "out.img"}, dir.path());
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "ERROR: can't open conf/boot.conf\n");

    // A read error must not pass for the end of the file.
    fs::create_directory(dir / "conf/boot.conf");
    // A directory can be opened for reading on Linux, and it is the read that fails with EISDIR.
    // Taken for an empty file, it would give a successful run without slots.
    r = run_conf({"conf", "out.img"}, dir.path());
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "ERROR: failed reading conf/boot.conf: " + error_text(EISDIR) + "\n");
    EXPECT_FALSE(fs::exists(dir / "out.img"));

    // A device never ends and a FIFO without a writer never begins: neither may hold the run.
    fs::remove(dir / "conf/boot.conf");
    fs::create_symlink("/dev/zero", dir / "conf/boot.conf");
    r = run_conf({"conf", "out.img"}, dir.path());
    EXPECT_EQ(r.out, "ERROR: failed reading conf/boot.conf: not a regular file\n");
    // This removes the link, not the device behind it, and frees the name for the FIFO.
    fs::remove(dir / "conf/boot.conf");
    // Opening a FIFO for reading normally blocks until a writer comes, and none ever does here, so
    // a regression would show as a test that hangs.
    ASSERT_EQ(mkfifo((dir / "conf/boot.conf").c_str(), 0644), 0);
    r = run_conf({"conf", "out.img"}, dir.path());
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "ERROR: failed reading conf/boot.conf: not a regular file\n");
    EXPECT_FALSE(fs::exists(dir / "out.img"));
}

TEST_F(ConfReader, SocketAsAnImageIsRefusedAsNotARegularFile) {
    // Even root cannot open a socket: the refusal must not depend on opening it.
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::string sock = (dir / "conf/sock").string();
    // Strictly less, because strcpy also writes the closing NUL into the fixed array.
    ASSERT_LT(sock.size(), sizeof addr.sun_path);
    std::strcpy(addr.sun_path, sock.c_str());
    int s = socket(AF_UNIX, SOCK_STREAM, 0);
    // It is bind that creates the socket's file in the directory. The file stays after close, but
    // the descriptor is held until the run is over.
    ASSERT_EQ(bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    run_result r = compile("no = 0\nname = a\nlinux = sock\n");
    close(s);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "ERROR: Can't open file 'conf/sock' (not a regular file)\n");
}

TEST_F(ConfReader, InvalidLinesWarnAndTheRunGoesOn) {
    // The first line loses its trailing tab and space in the message but keeps its leading spaces.
    // The second holds just a carriage return, which is not trimmed as white space, so the line is
    // not blank and gets two warnings.
    run_result r = compile("  just words\t \n\r\n" + slot0);
    EXPECT_EQ(r.status, 0);
    // Warnings come before the report, which begins at "Data space:". If that heading is absent,
    // find gives npos and the whole output is compared, so the failure shows everything that was
    // printed.
    EXPECT_EQ(r.out.substr(0, r.out.find("Data space:")),
              "WARNING: conf/boot.conf[1]: Skipping invalid line (  just words)\n"
              "WARNING: conf/boot.conf[2]: the line ends in a carriage return (DOS line "
              "endings), which its value keeps\n"
              "WARNING: conf/boot.conf[2]: Skipping invalid line (\\x0d)\n");
    EXPECT_TRUE(conf_block(dir / "out.img", 0));
}

// What would otherwise be lost without a word is said at its line; the run goes on.
TEST_F(ConfReader, WarningsAtTheirLineAndTheRunGoesOn) {
    struct warning_case {
        std::string lines; // added to slot 0, from line 6 on
        std::string warnings;
    };
    const std::string at6 = "WARNING: conf/boot.conf[6]: ";
    // The lengths sit on both sides of each limit: 95 bytes of name fit and 96 are cut, 1847 bytes
    // of bootargs fit and 1848 are cut. The 95-byte case also shows that a second name in a slot
    // is taken without a warning, unlike a second image key, which ends the run.
    const warning_case cases[] = {
        {"intramfs = k\n", at6 + "Unknown key 'intramfs' ignored\n"},
        {"Bootargs = quiet\n", at6 + "Unknown key 'Bootargs' ignored\n"},
        {"name = " + std::string(95, 'n') + "\n", ""},
        {"name = " + std::string(96, 'n') + "\n", at6 + "name is cut to 95 bytes\n"},
        {"bootargs = " + std::string(1847, 'b') + "\n", ""},
        {"bootargs = " + std::string(1848, 'b') + "\n", at6 + "bootargs are cut to 1847 bytes\n"},
    };
    for (const warning_case& c : cases) {
        // Enough to show the key without filling the trace with up to 1848 repeated letters.
        SCOPED_TRACE(c.lines.substr(0, 20));
        run_result r = compile(slot0 + c.lines);
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.out.substr(0, r.out.find("Data space:")), c.warnings);
        EXPECT_TRUE(conf_block(dir / "out.img", 0));
    }
}

// A slot number is read from its leading digits, as it always was, and anything else on the
// line is warned of, so that --strict refuses it.
TEST_F(ConfReader, SlotNumbersThatAreNoWholeNumbersWarn) {
    // A null warning means that the value is accepted silently, and then --strict must accept it
    // too. A leading sign or zero counts as part of a whole number; text without leading digits
    // reads as slot 0.
    const struct {
        const char* value;
        int slot;
        const char* warning; // after "WARNING: conf/boot.conf[1]: "
    } cases[] = {
        {"first", 0, "no 'first' is not a slot number; read as no=0\n"},
        {"4.5", 4, "no '4.5' is not a slot number; read as no=4\n"},
        {"5 # the fifth", 5, "no '5 # the fifth' is not a slot number; read as no=5\n"},
        {"+3", 3, nullptr},
        {"07", 7, nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.value);
        const std::string conf = "no = " + std::string(c.value) + "\n" + slot0.substr(7);
        run_result r = compile(conf);
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.out.substr(0, r.out.find("Data space:")),
                  c.warning ? std::string("WARNING: conf/boot.conf[1]: ") + c.warning : "");
        EXPECT_TRUE(conf_block(dir / "out.img", c.slot));
        // Without this, the file from the first run would answer the existence check meant for the
        // strict one.
        fs::remove(dir / "out.img");
        write_file(dir / "conf/boot.conf", conf);
        r = run_conf({"--strict", "conf", "out.img"}, dir.path());
        EXPECT_EQ(r.status, c.warning ? 1 : 0) << r.out;
        // Under --strict a warning must stop the run before a target appears, not merely change
        // the exit status.
        EXPECT_EQ(fs::exists(dir / "out.img"), !c.warning);
        fs::remove(dir / "out.img");
    }
}

// Accepted configurations: what lands in the configuration block shows how each line was read.
TEST_F(ConfReader, LinesAreSplitTrimmedAndIgnoredByTheRules) {
    // Slot 5 stays open across the device_id, unknown and empty lines until "no = word" closes it
    // and opens slot 0. Both slots name the same three files: slot 0 by plain names, slot 5 also
    // by an absolute path and by one with "..".
    const std::string conf = "# comment\n"
                             "   \t \n"
                             "#\n"
                             "device_id =\n"        // empty: not the one allowed line
                             "name =   \n"          // empty value: ignored, even before a slot
                             "no = 5 # the fifth\n" // digits then anything
                             "\tname    =  My  board # one \n"
                             "bootargs = console=ttyS0 root=/dev/x  \n"
                             "device_id = dev-1\n" // inside a slot, which stays open
                             "linux = k\n"
                             "atf = /" +
                             (dir / "conf/a").string().substr(1) +
                             "\n"
                             "dtb = ./sub/../d\n"
                             "Name = ignored\n"
                             "nmae = ignored\n"
                             "= ignored too\n"
                             "name =\n"
                             "no =\n" // opens no slot
                             "initramfs =\n"
                             "no = word\n" // no digits: slot 0
                             "name = zero\r\n"
                             "bootargs = a=b=c\n"
                             "linux = k\natf = a\ndtb = d\n";
    // The path "./sub/../d" passes through sub, so it does not resolve unless that directory
    // exists.
    fs::create_directory(dir / "conf/sub");
    run_result r = compile(conf);
    ASSERT_EQ(r.status, 0) << r.out;
    // The earlier empty device_id did not count, or this one would have been refused as a second.
    EXPECT_EQ(read_map(dir / "out.img").device_id, "dev-1");

    auto five = conf_block(dir / "out.img", 5);
    ASSERT_TRUE(five);
    // Spaces at the ends are trimmed while those inside are kept, and a # after the start of a
    // line is part of the value.
    EXPECT_EQ(five->name, "My  board # one");
    EXPECT_EQ(five->boot_args, "console=ttyS0 root=/dev/x");
    auto images = used_images(*five);
    // The empty initramfs line added no image. The count is asserted because the next lines index
    // the list.
    ASSERT_EQ(images.size(), 3u);
    EXPECT_EQ(images[0].type, 'L');
    EXPECT_EQ(images[1].type, 'A');
    EXPECT_EQ(images[2].type, 'D');

    auto zero = conf_block(dir / "out.img", 0);
    ASSERT_TRUE(zero);
    EXPECT_EQ(zero->name, "zero\r");
    // The line is split at its first = and later ones belong to the value.
    EXPECT_EQ(zero->boot_args, "a=b=c");
    // The same files, however spelt, are one payload each.
    EXPECT_EQ(used_images(*zero), images);
    // The data space starts at 67584 bytes and each payload takes whole 512-byte blocks: 300, 200
    // and 100 bytes take 1536 together, which ends at 69120, or 67.5 KiB, shown as 68. Storing the
    // files again for the second slot would end at 70656, which is 69 KiB.
    EXPECT_NE(r.out.find("Total filesystem size 68 KiB"), std::string::npos) << r.out;
}

TEST_F(ConfReader, ConfigurationWithoutSlotsIsNoError) {
    run_result r = compile("# nothing\ndevice_id = x\n\n");
    EXPECT_EQ(r.status, 0);
    // The image ends where payloads would begin, so it holds the metadata and nothing else.
    EXPECT_EQ(fs::file_size(dir / "out.img"), bootfs::data_space_start);
}

TEST_F(ConfReader, DeviceIdOf31CharactersIsTaken) {
    const std::string id(31, 'q');
    run_result r = compile("device_id = " + id + "\n");
    ASSERT_EQ(r.status, 0);
    EXPECT_EQ(read_map(dir / "out.img").device_id, id);
}

// A byte order mark that an editor saved, or a NUL byte in a line, would otherwise change what
// a line means without a word.
TEST_F(ConfReader, ByteOrderMarkAndNulBytesAreSaid) {
    struct text_case {
        const char* what;
        std::string conf;
        std::string warnings; // before "Data space:"
        // Empty marks a case whose run must fail; its warnings field then holds the whole output.
        std::string name;     // of slot 0
    };
    // Literals with a NUL are given their length, since a string built from the bare literal would
    // stop at the first NUL: "name = ab", the NUL, "cd" and the newline make 13. A whole mark is
    // skipped and leaves the line numbers alone, while two of its three bytes become part of the
    // key, which is then not "no". A line that starts with a NUL is left empty and so gets no
    // invalid line warning.
    const text_case cases[] = {
        {"a byte order mark, before the first line is counted",
         "\xef\xbb\xbf" + slot0 + "nmae = x\n",
         "WARNING: conf/boot.conf starts with a byte order mark; skipped\n"
         "WARNING: conf/boot.conf[6]: Unknown key 'nmae' ignored\n",
         "a"},
        {"only the start of a mark", "\xef\xbb" + slot0,
         "ERROR: conf/boot.conf[1]: Config has to start with no=[idx]\n", ""},
        {"a NUL byte in a name", slot0 + std::string("name = ab\0cd\n", 13),
         "WARNING: conf/boot.conf[6]: NUL byte; the rest of the line is ignored\n", "ab"},
        {"a NUL byte before the =", slot0 + std::string("name\0 = cd\n", 11),
         "WARNING: conf/boot.conf[6]: NUL byte; the rest of the line is ignored\n"
         "WARNING: conf/boot.conf[6]: Skipping invalid line (name)\n",
         "a"},
        {"each piece with a NUL once", slot0 + std::string("\0\0\n\0\n", 5),
         "WARNING: conf/boot.conf[6]: NUL byte; the rest of the line is ignored\n"
         "WARNING: conf/boot.conf[7]: NUL byte; the rest of the line is ignored\n",
         "a"},
    };
    for (const text_case& c : cases) {
        SCOPED_TRACE(c.what);
        run_result r = compile(c.conf);
        if (c.name.empty()) {
            EXPECT_EQ(r.status, 1);
            EXPECT_EQ(r.out, c.warnings);
            // A refused run leaves no partition to read back.
            continue;
        }
        ASSERT_EQ(r.status, 0) << r.out;
        EXPECT_EQ(r.out.substr(0, r.out.find("Data space:")), c.warnings);
        auto conf = conf_block(dir / "out.img", 0);
        ASSERT_TRUE(conf);
        EXPECT_EQ(conf->name, c.name);
    }
}

// What boot.conf or files/ give is shown with its control bytes escaped, in messages and in
// the report alike: a name cannot steer the terminal.
TEST_F(ConfReader, TextFromTheConfigurationIsEscapedWhereItIsShown) {
    write_file(dir / "conf/files/bell\x07", "x");
    run_result r = compile("no = 0\nname = a\x1b[2Jb\nbootargs = x\x9by\nlinux = k\natf = a\n"
                           "dtb = d\nfoo\x01 = 1\n");
    ASSERT_EQ(r.status, 0) << r.out;
    EXPECT_NE(r.out.find("WARNING: conf/boot.conf[7]: Unknown key 'foo\\x01' ignored\n"),
              std::string::npos)
        << r.out;
    // The control bytes in the slot name are escaped, but the lone byte 0x9b in the bootargs is
    // expected to come out as it is. The same code in its UTF-8 form, c2 9b, is escaped, as the
    // last run of this test shows.
    EXPECT_NE(r.out.find("no=0 (a\\x1b[2Jb)\n\n  x\x9by\n"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find(" bell\\x07 "), std::string::npos) << r.out;
    // Searches the whole output, so a raw byte printed at some place the checks above do not look
    // at is caught as well.
    EXPECT_EQ(r.out.find('\x1b'), std::string::npos);
    EXPECT_EQ(r.out.find('\x07'), std::string::npos);
    // The partition keeps the bytes as they were.
    auto c = conf_block(dir / "out.img", 0);
    ASSERT_TRUE(c);
    EXPECT_EQ(c->name, "a\x1b[2Jb");
    // A C1 control in its UTF-8 form steers a terminal as its 7-bit form does.
    r = compile("no = 0\nname = a\xc2\x9b"
                "2Jb\nlinux = k\natf = a\ndtb = d\n");
    ASSERT_EQ(r.status, 0) << r.out;
    EXPECT_NE(r.out.find("no=0 (a\\xc2\\x9b2Jb)"), std::string::npos) << r.out;
}

TEST_F(ConfReader, LongLinesAreReadAsPiecesOfTheirOwn) {
    // 4095 characters make the first piece; the rest is a line of its own.
    const std::string args = "bootargs = " + std::string(4084, 'x');
    ASSERT_EQ(args.size(), 4095u);
    // Pieces are counted as lines: the slot ends at 5, the first long text is 6, "tail" is 7, the
    // second long text is 8 and "name=cut" is 9. The closing "no = 1" opens a slot without a name,
    // so the run ends in an error after slot 0 has passed its checks.
    run_result r = compile(slot0 + args + "tail\n" + args + "name=cut\nno = 1\n");
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "WARNING: conf/boot.conf[6]: bootargs are cut to 1847 bytes\n"
                     "WARNING: conf/boot.conf[7]: Skipping invalid line (tail)\n"
                     "WARNING: conf/boot.conf[8]: bootargs are cut to 1847 bytes\n"
                     "ERROR: conf/boot.conf: Configuration slot no=1 is missing a name\n");

    // The second piece "name=cut" set the name of slot 0.
    r = compile(slot0 + args + "name=cut\n");
    ASSERT_EQ(r.status, 0);
    auto c = conf_block(dir / "out.img", 0);
    ASSERT_TRUE(c);
    EXPECT_EQ(c->name, "cut");
    // The cut applies to the first piece alone; what follows character 4095 never reaches the
    // bootargs.
    EXPECT_EQ(c->boot_args, std::string(1847, 'x'));
}

} // namespace
} // namespace kt
