// The storage rule on plain values, as any user: which names reach the same bytes (a file and
// the loop devices over it, a disk and its partitions, an overlay's merged path and the layer
// file it shows), and where the mount table puts a merged path's file in each layer.

#include "os/mounts.h"
#include "os/storage.h"

#include <gtest/gtest.h>
#include <sys/sysmacros.h>

namespace {

using os::file_facts;
using kind = os::file_facts::kind;

// The cards of each pair lie on one device and differ in the second number alone, so the device
// number cannot tell them apart.
const os::file_id card{makedev(254, 0), 1001}, other_card{makedev(254, 0), 1002};
const os::file_id lower_card{makedev(254, 0), 2001}, upper_card{makedev(254, 0), 2002};
// It carries lower_card's second number under another device number. An identity that ignored the
// device would take the merged path for the lower file.
const os::file_id merged_card{makedev(0, 44), 2001}; // as the overlay's own stat gives it

// A regular file has no device number, no disk and no backing file of its own, so those fields
// stay zero or empty.
file_facts regular(const os::regular_file& f) {
    return {kind::regular, f, 0, 0, {}};
}

// The layers run from the upper one down, with nullopt where a layer lacks the file. The empty
// default stands for a file off an overlay.
file_facts regular(os::file_id id, std::vector<std::optional<os::layer_file>> layers = {}) {
    return regular(os::regular_file{id, std::move(layers)});
}

// The file under a loop device, itself off any overlay.
os::regular_file file_behind(os::file_id id) {
    return {id, {}};
}

// A block device, and the whole disk that holds it: itself where it is none.
file_facts block(dev_t rdev, dev_t disk, std::optional<os::regular_file> backing = {}) {
    // The backing file is given for loop devices and their partitions only; a plain disk leaves it
    // empty.
    return {kind::block, {}, rdev, disk, std::move(backing)};
}

// Each layer made here has the same path, so the sharing cases must be decided by the ids and not
// by the path.
std::optional<os::layer_file> layer(os::file_id id) {
    return os::layer_file{id, "/layer/c.img"};
}

// The first layer that holds the file is the one shown: upper_card here, lower_card in the next,
// where the upper layer has no such file.
const os::regular_file merged_over_upper{merged_card, {layer(upper_card), layer(lower_card)}};
const os::regular_file merged_over_lower{merged_card, {std::nullopt, layer(lower_card)}};

// The partitions' numbers bear no relation to loop0's, so block() has to be told the disk; it
// cannot be worked out from the partition.
const dev_t loop0 = makedev(7, 0), loop0p1 = makedev(259, 0), loop0p2 = makedev(259, 1),
            loop1 = makedev(7, 1);
// Linux gives each sd disk 16 minor numbers, hence sdb at 16.
const dev_t sda = makedev(8, 0), sda1 = makedev(8, 1), sda2 = makedev(8, 2), sdb = makedev(8, 16);

struct storage_case {
    const char* what;
    file_facts a, b;
    bool shared;
};

TEST(OsStorage, NamesThatReachTheSameBytesShareStorage) {
    // Two partitions of sda are apart, but two of loop0 count as shared, because the one file
    // behind both decides. Pipes are given empty facts, and two equal sets of empty facts must
    // still not count as shared storage.
    const storage_case cases[] = {
        {"one file by two names", regular(card), regular(card), true},
        {"two files", regular(card), regular(other_card), false},
        {"a file and its loop device", regular(card), block(loop0, loop0, file_behind(card)), true},
        {"a file and a partition of its loop device", regular(card),
         block(loop0p1, loop0, file_behind(card)), true},
        {"two loop devices over one file", block(loop0, loop0, file_behind(card)),
         block(loop1, loop1, file_behind(card)), true},
        {"loop devices over two files", block(loop0, loop0, file_behind(card)),
         block(loop1, loop1, file_behind(other_card)), false},
        {"a loop device over another file", regular(other_card),
         block(loop0, loop0, file_behind(card)), false},
        {"a disk and itself", block(sda, sda), block(sda, sda), true},
        {"a whole disk and its partition", block(sda, sda), block(sda1, sda), true},
        {"a partition and its whole disk", block(sda2, sda), block(sda, sda), true},
        {"two partitions of one disk", block(sda1, sda), block(sda2, sda), false},
        {"two partitions of a loop device's disk, one file behind both",
         block(loop0p1, loop0, file_behind(card)), block(loop0p2, loop0, file_behind(card)), true},
        {"two disks", block(sda, sda), block(sdb, sdb), false},
        {"a partition and another disk", block(sda1, sda), block(sdb, sdb), false},
        {"a file and a disk", regular(card), block(sda, sda), false},
        {"two pipes", {}, {}, false},
        {"a pipe and a file", {}, regular(card), false},
        {"a pipe and a disk", {}, block(sda, sda), false},
        {"a merged path and the upper file it shows", regular(merged_over_upper),
         regular(upper_card), true},
        {"a merged path and the lower file its upper file covers", regular(merged_over_upper),
         regular(lower_card), false},
        {"a merged path and the lower file it shows", regular(merged_over_lower),
         regular(lower_card), true},
        {"two merged paths over one lower file", regular(merged_over_lower),
         regular({makedev(0, 45), 2001}, {std::nullopt, std::nullopt, layer(lower_card)}), true},
        {"a merged path whose layers hold no such file is itself",
         regular(merged_card, {std::nullopt}), regular(merged_card), true},
        {"a loop device over a merged path and the upper file",
         block(loop0, loop0, merged_over_upper), regular(upper_card), true},
        {"a loop device over a merged path and a loop device over its upper file",
         block(loop0, loop0, merged_over_upper), block(loop1, loop1, file_behind(upper_card)),
         true},
    };
    for (const storage_case& c : cases) {
        SCOPED_TRACE(c.what);
        // Each side is first reduced to its storage on its own; only the results are compared.
        const os::storage a = os::storage_of(c.a), b = os::storage_of(c.b);
        EXPECT_EQ(os::share_storage(a, b), c.shared);
        // The rule must not depend on which name comes first, so each case is also asked the other
        // way round.
        EXPECT_EQ(os::share_storage(b, a), c.shared);
    }
}

// The entries are searched in order and the first that is present wins: with two empty entries
// before it, the third is shown.
TEST(OsStorage, MergedPathShowsTheUpperFileElseTheFirstLowerOne) {
    struct shown_case {
        const char* what;
        os::regular_file file;
        const char* shown; // the layer file's path, or nullptr for none
    };
    const shown_case cases[] = {
        {"off an overlay", {card, {}}, nullptr},
        {"in the upper layer", {merged_card, {os::layer_file{upper_card, "/u/c"}}}, "/u/c"},
        {"in both", {merged_card, {os::layer_file{upper_card, "/u/c"}, layer(lower_card)}}, "/u/c"},
        {"in the second lower layer",
         {merged_card, {std::nullopt, std::nullopt, os::layer_file{lower_card, "/l2/c"}}},
         "/l2/c"},
        {"in no layer", {merged_card, {std::nullopt, std::nullopt}}, nullptr},
    };
    for (const shown_case& c : cases) {
        SCOPED_TRACE(c.what);
        const os::layer_file* shown = os::shown_layer(c.file);
        // This has to stop the case on a mismatch. After it, a layer that was found implies an
        // expected path, so the comparison below never gets a null one.
        ASSERT_EQ(shown != nullptr, c.shown != nullptr);
        if (shown) {
            EXPECT_EQ(shown->path, c.shown);
        }
    }
}

// ---- the mount table

TEST(OsStorage, MountTableGivesEachLineUnescaped) {
    // The second line has no fields of the table and the last lacks the lone dash before the type,
    // so both are dropped without ending the parse. The optional fields before the dash vary in
    // number, none on the first line and two on the third, so the type can be found only after the
    // dash.
    const auto table = os::parse_mount_table(
        "32 2 254:0 / / rw,relatime - ext4 /dev/vda rw\n"
        "not a line of the table\n"
        "52 32 0:44 /sub /mnt/my\\040card rw shared:7 master:2 - overlay overlay "
        "rw,lowerdir=/l,upperdir=/u,workdir=/w\n"
        "53 32 0:45 / /no-dash rw\n");
    // The checks below index two entries, so a shorter table must end the test here.
    ASSERT_EQ(table.size(), 2u);
    EXPECT_EQ(table[0].id, 32);
    EXPECT_EQ(table[0].dev, makedev(254, 0));
    EXPECT_EQ(table[0].type, "ext4");
    EXPECT_EQ(table[1].id, 52);
    EXPECT_EQ(table[1].dev, makedev(0, 44));
    EXPECT_EQ(table[1].root, "/sub");
    // The kernel writes a space as \040, octal for 32. Left escaped, the mount point would match
    // no real path.
    EXPECT_EQ(table[1].mount_point, "/mnt/my card");
    EXPECT_EQ(table[1].type, "overlay");
    EXPECT_EQ(table[1].super_options, "rw,lowerdir=/l,upperdir=/u,workdir=/w");
}

// An overlay mount with a fixed id and device number. root is the directory inside the overlay
// that appears at the mount point, "/" for the whole of it.
os::mount_entry overlay(const std::string& point, const std::string& options,
                        const std::string& root = "/") {
    return {60, makedev(0, 50), root, point, "overlay", options};
}

// The mount point is taken off the path, root is put in front and the rest is appended to each
// layer. With root /sub mounted on /b, /b/c becomes /sub/c, and so /u/sub/c and /l/sub/c.
TEST(OsStorage, MergedPathLiesAtTheSamePlaceOfEachLayer) {
    struct layers_case {
        const char* what;
        os::mount_entry mount;
        std::string path;
        // Expected from the upper layer down; empty where the path cannot be placed in the layers.
        std::vector<std::string> layers;
    };
    const std::string plain = "rw,lowerdir=/l,upperdir=/u,workdir=/w";
    // A single colon parts lower layers, a double one starts those that hold only data, and an
    // escaped one belongs to the name; \054 is a comma. /m2/c begins with the letters of /m but
    // does not lie below it. One relative layer empties the whole list, even though the upper
    // layer's path is absolute.
    const layers_case cases[] = {
        {"upper, then lower", overlay("/m", plain), "/m/d/c.img", {"/u/d/c.img", "/l/d/c.img"}},
        {"the mount point itself", overlay("/m", plain), "/m", {"/u", "/l"}},
        {"lower layers from the top",
         overlay("/m", "rw,lowerdir=/l1:/l2,upperdir=/u,workdir=/w"),
         "/m/c",
         {"/u/c", "/l1/c", "/l2/c"}},
        {"no upper layer", overlay("/m", "ro,lowerdir=/l1:/l2"), "/m/c", {"/l1/c", "/l2/c"}},
        {"layers that hold only data show no path",
         overlay("/m", "rw,lowerdir=/l1::/data,upperdir=/u,workdir=/w"),
         "/m/c",
         {"/u/c", "/l1/c"}},
        {"layers added one by one",
         overlay("/m", "rw,lowerdir+=/l1,lowerdir+=/l2,datadir+=/data,upperdir=/u,workdir=/w"),
         "/m/c",
         {"/u/c", "/l1/c", "/l2/c"}},
        {"escaped names",
         overlay("/m", "rw,lowerdir=/a\\:b:/c\\054d,upperdir=/u\\040v,workdir=/w"),
         "/m/c",
         {"/u v/c", "/a:b/c", "/c,d/c"}},
        {"a directory of the overlay mounted elsewhere",
         overlay("/b", plain, "/sub"),
         "/b/c",
         {"/u/sub/c", "/l/sub/c"}},
        {"an overlay mounted on /", overlay("/", plain), "/c", {"/u/c", "/l/c"}},
        {"layers named with a slash at the end",
         overlay("/m", "rw,lowerdir=/l/,upperdir=/u/,workdir=/w"),
         "/m/c",
         {"/u/c", "/l/c"}},
        {"a path beside the mount point", overlay("/m", plain), "/m2/c", {}},
        {"a path outside it", overlay("/m", plain), "/elsewhere/c", {}},
        {"a layer named by a relative path",
         overlay("/m", "rw,lowerdir=l,upperdir=/u,workdir=/w"),
         "/m/c",
         {}},
        {"no overlay", {61, makedev(254, 0), "/", "/m", "ext4", "rw,lowerdir=/l"}, "/m/c", {}},
    };
    for (const layers_case& c : cases) {
        SCOPED_TRACE(c.what);
        // Whole lists are compared, so a layer that is missing, extra or out of order fails the
        // case.
        EXPECT_EQ(os::overlay_layer_paths(c.mount, c.path), c.layers);
    }
}

} // namespace
