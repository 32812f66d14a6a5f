// The README's boot.conf example must compile exactly as it is printed: users paste it.

#include "harness.h"
#include "partition.h"

#include <gtest/gtest.h>
#include <sstream>

namespace kt {
namespace {

// The indented block that follows the heading, with its four-space indent taken off.
std::string example_after(const std::string& text, const std::string& heading) {
    std::size_t at = text.find("\n" + heading + "\n");
    if (at == std::string::npos) throw std::runtime_error("no heading " + heading);
    std::istringstream lines(text.substr(at + heading.size() + 2));
    std::string block, line;
    bool started = false;
    while (std::getline(lines, line)) {
        if (line.rfind("    ", 0) == 0) {
            started = true;
            block += line.substr(4) + "\n";
        } else if (line.empty() && started) {
            block += "\n";
        } else if (started) {
            break;
        }
    }
    return block;
}

TEST(ReadmeExample, CompilesAsPrinted) {
    const std::string readme = read_file(fs::path(KELVO_SOURCE_DIR) / "README.md");
    const std::string example = example_after(readme, "## boot.conf by example");
    ASSERT_NE(example.find("no = 3"), std::string::npos) << example;
    scratch_dir dir;
    fs::path conf = make_conf_dir(dir / "conf", example);
    // Device trees begin with their magic, or the compiler warns that they are none.
    for (const char* file : {"Image", "initrd.img", "bl31.bin", "splash.bmp"})
        write_file(conf / file, std::string("content of ") + file);
    for (const char* file : {"board.dtb", "overlay.dtb"})
        write_file(conf / file, "\xd0\x0d\xfe\xed" + std::string("content of ") + file);

    run_result r = run_conf({"conf", "out.img"}, dir.path());
    ASSERT_EQ(r.status, 0) << r.out;
    EXPECT_EQ(r.out.find("WARNING"), std::string::npos) << r.out;
    EXPECT_EQ(read_map(dir / "out.img").device_id, "my-board");
    auto linux_slot = conf_block(dir / "out.img", 0);
    auto recovery = conf_block(dir / "out.img", 3);
    ASSERT_TRUE(linux_slot && recovery);
    EXPECT_EQ(linux_slot->name, "Linux");
    EXPECT_EQ(linux_slot->boot_args, "console=ttyS2,1500000 root=/dev/mmcblk0p2 rw");
    EXPECT_EQ(used_images(*linux_slot).size(), 6u);
    EXPECT_EQ(recovery->name, "Recovery");
    EXPECT_EQ(used_images(*recovery).size(), 3u);
}

} // namespace
} // namespace kt
