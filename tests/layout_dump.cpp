// Prints the superblock and one configuration block of a partition as an annotated hex dump,
// field by field, for docs/layout.md. `make layout-doc` puts its output there, and a test
// compares the two, so the document shows what the compiler really writes. Image entries are
// counted from 1, as kelvo-unconf --list counts them.
//   kelvo-layout-dump <partition> <slot>

#include "bootfs/image_types.h"
#include "bootfs/layout.h"
#include "bootfs/position_no.h"
#include "bootfs/text.h"
#include "bootfs/text_field.h"

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <optional>
#include <string>
#include <string_view>

namespace {

using bootfs::block_size;

// The column width of 47 in print_field and print_header follows from this: 16 bytes take two
// digits each, with 15 spaces between them.
constexpr std::size_t row_bytes = 16;

// One line per 16 bytes of a field: its offset in the partition and in the record, the bytes,
// and on the field's first line its name and decoded value. A run of zeros that ends the
// field and is longer than a line is shown as one line.
void print_field(std::uint64_t record_at, std::size_t offset, const void* field, std::size_t n,
                 std::string_view name, const std::string& value) {
    const auto* bytes = static_cast<const std::uint8_t*>(field);
    // Finds where the trailing zeros begin; a field of zeros alone gives 0. Zeros between data
    // bytes are not affected.
    std::size_t end_of_data = n;
    while (end_of_data > 0 && bytes[end_of_data - 1] == 0)
        --end_of_data;
    for (std::size_t at = 0; at < n;) {
        std::size_t row_at = at;
        std::string hex;
        // For a 64-byte field with 5 bytes of data, the first row shows bytes 0 to 15 in full, and
        // the next stands for the remaining 48 zeros. With a 32-byte field only 16 would remain,
        // which is no more than a row, so they are printed as bytes.
        if (at >= end_of_data && n - at > row_bytes) {
            hex = "00 ... (" + std::to_string(n - at) + " zero bytes)";
            at = n;
        } else {
            for (; at < n && at < row_at + row_bytes; ++at) {
                // Two digits, a space and the terminator fill the 4 bytes exactly.
                char b[4];
                std::snprintf(b, sizeof b, "%02x ", bytes[at]);
                hex += b;
            }
            hex.pop_back();
        }
        // The buffer is larger than a row needs, which is normally 63 characters, and is then cut
        // to the length snprintf reports.
        std::string line(128, '\0');
        int len = std::snprintf(line.data(), line.size(), "%08llx  +%03zx  %-47s",
                                static_cast<unsigned long long>(record_at + offset + row_at),
                                offset + row_at, hex.c_str());
        line.resize(static_cast<std::size_t>(len));
        if (row_at == 0) {
            line += "  " + std::string(name);
            // Pads the name to 14 columns so the values line up: "magic" gets 9 spaces. A name of
            // 14 or more characters still gets one.
            if (!value.empty())
                line += std::string(name.size() < 14 ? 14 - name.size() : 1, ' ') + value;
        }
        // Removes the padding of the hex column on rows without a name. The offset at the front
        // guarantees that the line never becomes empty.
        while (line.back() == ' ')
            line.pop_back();
        std::printf("%s\n", line.c_str());
    }
}

std::string quoted(std::string_view text) {
    return "\"" + bootfs::escaped(text) + "\"";
}

// Takes the array by reference so that its size stays part of the type. The length printed is that
// of the text before escaping, so it can differ from the number of characters between the quotes.
template <std::size_t N> std::string text_value(const char (&field)[N]) {
    std::string_view text = bootfs::read_text_field(field);
    return quoted(text) + ", " + std::to_string(text.size()) + " bytes";
}

std::string magic_value(const bootfs::magic_t& magic) {
    return quoted({magic.data(), magic.size()});
}

std::string hex32(std::uint32_t v) {
    char b[16];
    std::snprintf(b, sizeof b, "0x%08x", v);
    return b;
}

// The widths 8, 4 and 47 must agree with the row format in print_field, where the plus sign and
// three digits fill the second column.
void print_header() {
    std::printf("%-8s  %-4s  %-47s  %s\n", "offset", "rec", "bytes", "field");
}

// The record starts at offset 0 of the partition, so both offset columns show the same number.
// Field positions come from offsetof and follow the struct, but the byte range in the heading is
// written out and has to be kept in step by hand.
void print_superblock(const bootfs::bootfs_sb& sb) {
    std::printf("Block 0, the superblock (bootfs_sb), bytes 0x00000000 to 0x000007ff:\n\n");
    print_header();
    print_field(0, offsetof(bootfs::bootfs_sb, magic), &sb.magic, sizeof sb.magic, "magic",
                magic_value(sb.magic));
    print_field(0, offsetof(bootfs::bootfs_sb, version), &sb.version, sizeof sb.version, "version",
                std::to_string(sb.version.read()));
    print_field(0, offsetof(bootfs::bootfs_sb, default_conf), &sb.default_conf,
                sizeof sb.default_conf, "default_conf", std::to_string(sb.default_conf.read()));
    print_field(0, offsetof(bootfs::bootfs_sb, device_id), &sb.device_id, sizeof sb.device_id,
                "device_id", text_value(sb.device_id));
    print_field(0, offsetof(bootfs::bootfs_sb, res), &sb.res, sizeof sb.res, "res", "reserved");
}

// Only the low byte of the type word is used as the letter and for the lookup; a letter without a
// row in the table shows "?" instead of a name.
std::string image_value(const bootfs::bootfs_image& image) {
    const std::uint32_t type = image.type.read();
    const bootfs::image_type* row = bootfs::find_type(static_cast<char>(type & 0xff));
    std::string letter(1, static_cast<char>(type & 0xff));
    return "type '" + letter + "' (" + (row ? std::string(row->conf_var) : "?") + "), data_off " +
           hex32(image.data_off.read()) + ", data_len " + std::to_string(image.data_len.read());
}

// Compares the whole entry, so one with type 0 but a nonzero offset or length is still printed by
// itself.
bool unused(const bootfs::bootfs_image& image) {
    static const bootfs::bootfs_image zero{};
    return std::memcmp(&image, &zero, sizeof image) == 0;
}

void print_conf(const bootfs::bootfs_conf& conf, bootfs::position_no no) {
    // Added to each field's offset in the record, this gives its place in the partition.
    const std::uint64_t at = no.offset();
    std::printf("Block %d, the configuration block (bootfs_conf) of slot %d, bytes 0x%08llx to "
                "0x%08llx:\n\n",
                no.block(), no.slot(), static_cast<unsigned long long>(at),
                static_cast<unsigned long long>(at + block_size - 1));
    print_header();
    print_field(at, offsetof(bootfs::bootfs_conf, magic), &conf.magic, sizeof conf.magic, "magic",
                magic_value(conf.magic));
    // The header has no increment because each pass moves i itself: by one for a used entry, or
    // past a whole run of unused ones.
    for (int i = 0; i < bootfs::conf_images;) {
        std::size_t offset =
            offsetof(bootfs::bootfs_conf, images) + i * sizeof(bootfs::bootfs_image);
        if (!unused(conf.images[i])) {
            print_field(at, offset, &conf.images[i], sizeof conf.images[i],
                        "image " + std::to_string(i + 1), image_value(conf.images[i]));
            ++i;
            continue;
        }
        int last = i;
        // The bound is tested before the entry is read, so a run that reaches the end of the array
        // stops there.
        while (last + 1 < bootfs::conf_images && unused(conf.images[last + 1]))
            ++last;
        std::string name = "image " + std::to_string(i + 1);
        // If indexes 3 to 5 are unused, i is 3 and last is 5, so the name is "images 4-6" and the
        // next pass starts at 6.
        if (last > i) name = "images " + std::to_string(i + 1) + "-" + std::to_string(last + 1);
        // The entries lie next to each other in the array, so the run is passed as one field. As
        // it is all zeros, print_field puts it on a single line whatever its length.
        print_field(at, offset, &conf.images[i], (last - i + 1) * sizeof(bootfs::bootfs_image),
                    name, "unused (type 0)");
        i = last + 1;
    }
    print_field(at, offsetof(bootfs::bootfs_conf, boot_args), &conf.boot_args,
                sizeof conf.boot_args, "boot_args", text_value(conf.boot_args));
    print_field(at, offsetof(bootfs::bootfs_conf, name), &conf.name, sizeof conf.name, "name",
                text_value(conf.name));
}

// Writes to standard error because standard output becomes part of the document. Being noreturn,
// it lets main use a value right after checking it.
[[noreturn]] void die(const char* msg) {
    std::fprintf(stderr, "kelvo-layout-dump: %s\n", msg);
    std::exit(1);
}

} // namespace

int main(int argc, char** argv) {
    if (argc != 3) die("usage: kelvo-layout-dump <partition> <slot>");
    const std::optional<bootfs::position_no> no = bootfs::position_no::of_slot(std::atoi(argv[2]));
    // The slot has to be checked before no is dereferenced for the seek below.
    if (!no) die("the slot must be 0 to 31");
    std::ifstream in(argv[1], std::ios::binary);
    bootfs::bootfs_sb sb;
    bootfs::bootfs_conf conf;
    // Both records are read straight into their structs, whose layout therefore has to equal the
    // one on disk.
    in.read(reinterpret_cast<char*>(&sb), sizeof sb);
    in.seekg(static_cast<std::streamoff>(no->offset()));
    in.read(reinterpret_cast<char*>(&conf), sizeof conf);
    // One check is enough for the open, the seek and both reads, because a stream that has failed
    // stays failed.
    if (!in) die("cannot read the partition's first blocks");
    // The last check before any output, so a refused partition or slot leaves nothing on standard
    // output.
    if (conf.magic != bootfs::conf_magic) die("that position holds no configuration block");

    // The fences make the dump a Markdown code block, which keeps its columns aligned in the
    // document.
    std::printf("```text\n");
    print_superblock(sb);
    std::printf("\n");
    print_conf(conf, *no);
    std::printf("```\n");
}
