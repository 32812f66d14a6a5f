// The format library alone, in process, on arbitrary partition bytes: decoding never fails,
// the findings are the same however often they are judged, every text comes out of the JSON
// and terminal escapes as promised, and what was decoded encodes to blocks that decode to the
// same map again.

#include "bootfs/data_space.h"
#include "bootfs/encode.h"
#include "bootfs/findings.h"
#include "bootfs/partition_map.h"
#include "bootfs/text.h"
#include "sandbox.h"
#include "unconf/finding_text.h"

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

namespace {

using bytes = std::vector<std::uint8_t>;

void recognise_contents(bootfs::partition_map& m, std::span<const std::uint8_t> partition) {
    for (bootfs::position& p : m.positions)
        for (bootfs::image_entry& i : p.images) {
            std::size_t n = bootfs::recognisable_length(i.payload, m.size);
            i.content =
                bootfs::content_of(i.payload, m.size, partition.subspan(i.payload.data_off, n));
        }
}

// Reads a JSON string back as a JSON reader would, \u00XX as the character U+00XX.
std::string read_json_string(const std::string& json) {
    if (json.size() < 2 || json.front() != '"' || json.back() != '"')
        fuzz::violated("a JSON string without its quotes");
    std::string text;
    for (std::size_t i = 1; i + 1 < json.size(); ++i) {
        auto c = static_cast<unsigned char>(json[i]);
        if (c < 0x20) fuzz::violated("a raw control character in a JSON string");
        if (c == '"') fuzz::violated("an unescaped quote in a JSON string");
        if (c != '\\') {
            text += static_cast<char>(c);
            continue;
        }
        char next = i + 2 < json.size() ? json[++i] : '\0';
        if (next == '"' || next == '\\') {
            text += next;
        } else if (next == 'u' && i + 4 < json.size() - 1 && json.compare(i + 1, 2, "00") == 0) {
            unsigned cp = static_cast<unsigned>(std::stoul(json.substr(i + 3, 2), nullptr, 16));
            i += 4;
            if (cp < 0x80) {
                text += static_cast<char>(cp);
            } else {
                text += static_cast<char>(0xc0 | cp >> 6);
                text += static_cast<char>(0x80 | (cp & 0x3f));
            }
        } else {
            fuzz::violated("an escape that json_string never writes");
        }
    }
    return text;
}

std::string from_hex(const std::string& hex) {
    std::string out;
    for (std::size_t i = 0; i + 1 < hex.size(); i += 2)
        out += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
    return out;
}

void check_text(const std::string& text) {
    std::string json = bootfs::json_string(text);
    if (!bootfs::valid_utf8(json)) fuzz::violated("a JSON string that is not UTF-8");
    std::string read = read_json_string(json);
    // Valid UTF-8 reads back as it is; anything else only through its bytes in hex.
    if (bootfs::valid_utf8(text) && read != text) fuzz::violated("JSON changed a UTF-8 text");
    if (from_hex(bootfs::hex_bytes(text)) != text) fuzz::violated("hex lost a byte");
    std::string shown = bootfs::escaped(text);
    for (std::size_t i = 0; i < shown.size(); ++i) {
        auto c = static_cast<unsigned char>(shown[i]);
        if (c < 0x20 || c == 0x7f) fuzz::violated("a control byte escaped the escaper");
        if (c == 0xc2 && i + 1 < shown.size() && static_cast<unsigned char>(shown[i + 1]) >= 0x80 &&
            static_cast<unsigned char>(shown[i + 1]) <= 0x9f)
            fuzz::violated("a C1 control escaped the escaper");
    }
}

bytes encode(const bootfs::partition_map& m) {
    bytes out(bootfs::data_space_start);
    bootfs::block_bytes sb = bootfs::to_block(bootfs::encode_superblock(m.device_id));
    std::memcpy(out.data(), sb.data(), sb.size());
    for (const bootfs::position& p : m.positions) {
        bootfs::block_bytes block = bootfs::encode_position(p);
        std::memcpy(out.data() + bootfs::position_offset(p.slot), block.data(), block.size());
    }
    return out;
}

// The parts of a position that its block records, contents aside.
bool same_records(const bootfs::position& a, const bootfs::position& b) {
    if (a.kind != b.kind || a.name != b.name || a.boot_args != b.boot_args || a.files != b.files ||
        a.images.size() != b.images.size())
        return false;
    for (std::size_t i = 0; i < a.images.size(); ++i)
        if (a.images[i].entry != b.images[i].entry || a.images[i].type != b.images[i].type ||
            a.images[i].payload != b.images[i].payload)
            return false;
    return true;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::span<const std::uint8_t> partition(data, size);
    bootfs::partition_map m = bootfs::decode_partition(partition, size);
    recognise_contents(m, partition);
    const std::vector<bootfs::finding> findings = bootfs::find_faults(m);
    if (bootfs::find_faults(m) != findings) fuzz::violated("findings changed on a second look");

    check_text(std::string(m.magic.data(), m.magic.size()));
    check_text(m.device_id);
    for (const bootfs::position& p : m.positions) {
        check_text(p.name);
        check_text(p.boot_args);
        for (const bootfs::file_entry& f : p.files)
            check_text(f.name);
    }
    for (const bootfs::finding& f : findings)
        check_text(unconf::finding_text(m, f));

    // Encoding cuts text to fit its field with a zero after it; from then on it is a fixed point.
    const bytes once = encode(m);
    const bootfs::partition_map again = bootfs::decode_partition(once, size);
    if (encode(again) != once) fuzz::violated("encoding a decoded map is no fixed point");
    // A sound map has no text to cut: its blocks decode to the same records and stay sound.
    if (findings.empty()) {
        for (std::size_t i = 0; i < m.positions.size(); ++i)
            if (!same_records(m.positions[i], again.positions[i]))
                fuzz::violated("a sound map encodes to other records");
        if (!bootfs::find_faults(again).empty()) fuzz::violated("a sound map encodes to findings");
    }
    return 0;
}
