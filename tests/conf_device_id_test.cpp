// --device-id writes a device_id of the command line over boot.conf's, as a production line does
// that writes one configuration onto many cards; --check and --update compare the card against
// it, and one that a boot.conf line could not hold is refused before anything is written.

#include "harness.h"
#include "json_reader.h"

#include <gtest/gtest.h>

namespace kt {
namespace {

std::string device_id_of(const fs::path& dir, const std::string& card) {
    return json_reader::parse(
               run_unconf({"--list", "--json", card}, dir).out)["superblock"]["device_id"]
        .str();
}

TEST(ConfDeviceId, TheCommandLinesDeviceIdIsWrittenAndComparedOverBootConfs) {
    scratch_dir dir;
    make_minimal_conf(dir / "conf");
    write_file(dir / "conf/boot.conf", "device_id = line-7\n" + minimal_slot);

    run_result r = run_conf({"--device-id", "unit-0042", "conf", "card.img"}, dir.path());
    ASSERT_EQ(r.status, 0) << r.out;
    EXPECT_EQ(device_id_of(dir.path(), "card.img"), "unit-0042");

    // The card is of the unit the command line names, not of boot.conf's.
    r = run_conf({"--check", "--device-id=unit-0042", "conf", "card.img"}, dir.path());
    EXPECT_EQ(r.status, 0) << r.out;
    r = run_conf({"--check", "conf", "card.img"}, dir.path());
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out.substr(0, r.out.find('\n') + 1),
              "card.img holds the boot partition of 'unit-0042', not of 'line-7'\n");
    r = run_conf({"--update", "--device-id", "unit-0043", "conf", "card.img"}, dir.path());
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "ERROR: card.img holds the boot partition of 'unit-0042', not of "
                     "'unit-0043'; add --force to update it anyway\n");
    r = run_conf({"--update", "--device-id", "unit-0042", "conf", "card.img"}, dir.path());
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_NE(r.out.find("card.img is up to date; nothing written\n"), std::string::npos);
    // An empty one writes none, whatever boot.conf says.
    r = run_conf({"--device-id", "", "conf", "card.img"}, dir.path());
    ASSERT_EQ(r.status, 0) << r.out;
    EXPECT_EQ(device_id_of(dir.path(), "card.img"), "");
}

TEST(ConfDeviceId, OneThatABootConfLineCannotHoldIsRefusedBeforeAnyWrite) {
    scratch_dir dir;
    make_minimal_conf(dir / "conf");
    const struct {
        std::string id;
        std::string out;
    } cases[] = {
        {std::string(32, 'x'),
         "ERROR: --device-id '" + std::string(32, 'x') + "' is too long (max 31 chars)\n"},
        {"unit\nno = 7", "ERROR: --device-id 'unit\\x0ano = 7' holds a line feed or a carriage "
                         "return\n"},
        {"unit-7\r", "ERROR: --device-id 'unit-7\\x0d' holds a line feed or a carriage return\n"},
        {" unit-7", "ERROR: --device-id ' unit-7' begins or ends with a blank, which a boot.conf "
                    "line drops\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.id);
        run_result r = run_conf({"--device-id", c.id, "conf", "card.img"}, dir.path());
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.out, c.out);
        EXPECT_FALSE(fs::exists(dir / "card.img"));
        r = run_conf({"--check", "--device-id", c.id, "conf", "card.img"}, dir.path());
        EXPECT_EQ(r.status, 2);
        EXPECT_EQ(r.out, c.out);
    }
}

} // namespace
} // namespace kt
