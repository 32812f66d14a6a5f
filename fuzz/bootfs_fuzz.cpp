// The format library alone, in process, on arbitrary partitions (in the compact form that
// compact_card.h describes): decoding never fails,
// the findings are the same however often they are judged, every text comes out of the JSON
// and terminal escapes as promised, and what was decoded encodes to blocks that decode to the
// same map again.

#include "bootfs/data_space.h"
#include "bootfs/encode.h"
#include "bootfs/findings.h"
#include "bootfs/partition_map.h"
#include "bootfs/text.h"
#include "compact_card.h"
#include "sandbox.h"
#include "unconf/finding_text.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

namespace {

using bytes = std::vector<std::uint8_t>;

void recognise_contents(bootfs::partition_map& m, std::span<const std::uint8_t> partition) {
    for (bootfs::position& p : m.positions)
        for (bootfs::image_entry& i : p.images) {
            std::size_t n = bootfs::recognisable_length(i.payload, m.size);
            i.content =
                bootfs::content_of(i.payload, m.size, partition.subspan(i.payload.offset, n));
        }
}

int hex_digit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    fuzz::violated("hex_bytes wrote a digit other than 0-9 and a-f");
}

// Reads a JSON string back into text as a JSON reader would, \u00XX as the character U+00XX.
void read_json_string(std::string_view json, std::string& text) {
    if (json.size() < 2 || json.front() != '"' || json.back() != '"')
        fuzz::violated("a JSON string without its quotes");
    text.clear();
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
            auto cp = static_cast<unsigned>(hex_digit(json[i + 3]) << 4 | hex_digit(json[i + 4]));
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
}

bool reads_back_from_hex(const std::string& hex, std::string_view text) {
    if (hex.size() % 2 != 0) fuzz::violated("hex_bytes wrote half a byte");
    if (hex.size() != 2 * text.size()) return false;
    for (std::size_t i = 0; i < text.size(); ++i)
        if (static_cast<char>(hex_digit(hex[2 * i]) << 4 | hex_digit(hex[2 * i + 1])) != text[i])
            return false;
    return true;
}

void check_text(std::string_view text) {
    std::string json = bootfs::json_string(text);
    if (!bootfs::valid_utf8(json)) fuzz::violated("a JSON string that is not UTF-8");
    static std::string read; // its room is kept from one text to the next
    read_json_string(json, read);
    // Valid UTF-8 reads back as it is; anything else only through its bytes in hex.
    if (bootfs::valid_utf8(text) && read != text) fuzz::violated("JSON changed a UTF-8 text");
    if (!reads_back_from_hex(bootfs::hex_bytes(text), text)) fuzz::violated("hex lost a byte");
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
        // A decoded range came from 32-bit fields, so it always fits them again.
        std::optional<bootfs::block_bytes> block = bootfs::encode_position(p);
        if (!block) fuzz::violated("a decoded position does not encode back");
        std::memcpy(out.data() + p.no.offset(), block->data(), block->size());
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

// What a payload may begin with, for the contents the listing recognises.
const std::vector<std::string>& sample_payloads() {
    static const std::vector<std::string> samples{
        std::string(56, 'k') + "ARMd" + std::string(8, 'K'),
        std::string("\x27\x05\x19\x56", 4) + std::string(60, 'u'),
        std::string("\xd0\x0d\xfe\xed", 4) + std::string(60, 'd'),
        std::string("\x1f\x8b\x08", 3) + std::string(20, 'z'),
        "BM" + std::string(20, 'b'),
    };
    return samples;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string card = fuzz::expand_card({data, size}, sample_payloads());
    std::span<const std::uint8_t> partition(reinterpret_cast<const std::uint8_t*>(card.data()),
                                            card.size());
    bootfs::partition_map m = bootfs::decode_partition(partition, partition.size());
    recognise_contents(m, partition);
    const std::vector<bootfs::finding> findings = bootfs::find_faults(m);
    if (bootfs::find_faults(m) != findings) fuzz::violated("findings changed on a second look");

    // Every text of the partition, each distinct one once; of the findings, which put those
    // texts between words of their own, the first of each kind. A partition of crossed entries
    // has thousands of findings, and checking every one would be nearly all of the run. They
    // are views, of the map's own texts and of the finding texts kept beside them, gathered in
    // one vector: a set would allocate a node for each of thousands of names.
    std::vector<std::string_view> texts{std::string_view(m.magic.data(), m.magic.size()),
                                        m.device_id};
    for (const bootfs::position& p : m.positions) {
        texts.push_back(p.name);
        texts.push_back(p.boot_args);
        for (const bootfs::file_entry& f : p.files)
            texts.push_back(f.name);
    }
    std::unordered_set<bootfs::fault> kinds;
    std::vector<std::string> worded;
    worded.reserve(findings.size()); // the views stay where they point
    for (const bootfs::finding& f : findings)
        if (kinds.insert(f.kind).second)
            texts.push_back(worded.emplace_back(unconf::finding_text(m, f)));
    std::sort(texts.begin(), texts.end());
    texts.erase(std::unique(texts.begin(), texts.end()), texts.end());
    for (std::string_view text : texts)
        check_text(text);

    // Encoding cuts text to fit its field with a zero after it; from then on it is a fixed point.
    const bytes once = encode(m);
    const bootfs::partition_map again = bootfs::decode_partition(once, partition.size());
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
