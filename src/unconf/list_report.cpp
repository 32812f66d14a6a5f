/*
 * Prints a partition map and its findings, either as text for a reader or as one JSON document.
 * Both forms walk the superblock, the positions in map order, the totals and then the findings,
 * and write each piece through cli::report as they go. Hashes and kernel versions are asked for
 * during that walk, so a read error can come after part of the output is out; it is passed
 * straight up and ends the listing. Text from the partition is escaped on its way out, by
 * escaped() in one form and json_string() in the other.
 */
#include "list_report.h"

#include "bootfs/text.h"
#include "cli/report.h"
#include "finding_text.h"

#include <cstdio>
#include <string>

namespace unconf {

// The listing speaks the format library's terms throughout.
using namespace bootfs;

namespace {

using ull = unsigned long long;

// The subtraction is unsigned and would wrap when the data runs past the partition: a size of 1000
// with a data end of 1200 must give 0.
ull free_bytes(const partition_map& m) {
    return m.size > m.data_end ? m.size - m.data_end : 0;
}

// A view into the map, valid only as long as the map is. It takes its length from the array, so
// zero bytes in a wrong magic are kept.
std::string_view magic_text(const partition_map& m) {
    return {m.magic.data(), m.magic.size()};
}

// The fixed words of the JSON form. Unread content is reported as unknown, as it is in the text
// form.
const char* content_code(content_kind kind) {
    switch (kind) {
    case content_kind::empty:
        return "empty";
    case content_kind::outside:
        return "outside";
    case content_kind::arm64_image:
        return "arm64-image";
    case content_kind::uimage:
        return "uimage";
    case content_kind::device_tree:
        return "fdt";
    case content_kind::gzip:
        return "gzip";
    case content_kind::bmp:
        return "bmp";
    case content_kind::unread:
    case content_kind::unknown:
        break;
    }
    return "unknown";
}

std::string content_text(const payload_content& c) {
    switch (c.kind) {
    case content_kind::empty:
        return "empty";
    case content_kind::outside:
        return "outside the partition";
    case content_kind::arm64_image: {
        // The longest text is 83 characters, with 16 hex digits and 20 decimal ones, so it fits
        // with its ending zero.
        char text[96];
        std::snprintf(text, sizeof text,
                      "arm64 kernel Image, text_offset=0x%08llx, image_size=%llu",
                      static_cast<ull>(c.text_offset), static_cast<ull>(c.image_size));
        return text;
    }
    case content_kind::uimage:
        return "uImage";
    case content_kind::device_tree:
        return "flattened device tree";
    case content_kind::gzip:
        return "gzip";
    case content_kind::bmp:
        return "BMP";
    case content_kind::unread:
    case content_kind::unknown:
        break;
    }
    return "unknown";
}

// A label and a value from the partition, without trailing blanks when the value is empty.
void text_field(const char* label, std::string_view value) {
    if (value.empty())
        cli::report("  %s\n", label);
    else
        cli::report("  %-10s %s\n", label, escaped(value).c_str());
}

void text_superblock(const partition_map& m) {
    cli::report("superblock\n");
    if (m.magic == sb_magic) {
        cli::report("  %-10s %s (right)\n", "magic", escaped(magic_text(m)).c_str());
    } else {
        cli::report("  %-10s", "magic");
        // A wrong magic may hold unprintable bytes, so it is shown in hex. Without the cast a
        // negative char would be widened, and ff would print as ffffffff.
        for (char c : m.magic)
            cli::report(" %02x", static_cast<unsigned char>(c));
        cli::report(" (wrong: not :BOOTFS:)\n");
    }
    if (m.version == format_version)
        cli::report("  %-10s %u (right)\n", "version", m.version);
    else
        cli::report("  %-10s %u (wrong: not %u)\n", "version", m.version, format_version);
    text_field("device_id", m.device_id);
}

// What the image entry's payload looks like, with the version of a kernel's banner.
cli::result<std::string> content_text(const image_entry& i, kernel_versions& versions) {
    std::string text = content_text(i.content);
    // Other kinds return here, before any payload is searched for a banner.
    if (i.content.kind != content_kind::arm64_image) return text;
    const auto version = versions.of(i.payload);
    if (!version) return version.error();
    // The outer result tells whether reading worked, the inner optional whether a banner was
    // found. A kernel without one is no error and just keeps the shorter text.
    if (*version) text += ", Linux version " + **version;
    return text;
}

// Prints one position as a block of lines; an empty position prints nothing.
cli::result<> text_position(const position& p, kernel_versions& versions) {
    switch (p.kind) {
    case position_kind::empty:
        return {};
    case position_kind::unrecognised:
        cli::report("\nblock %d (slot %d): neither a configuration nor a file list\n", p.no.block(),
                    p.no.slot());
        return {};
    case position_kind::configuration:
        cli::report("\nno=%d (block %d)\n", p.no.slot(), p.no.block());
        text_field("name", p.name);
        text_field("bootargs", p.boot_args);
        for (const image_entry& i : p.images) {
            // Both forms fill 12 characters, which keeps the columns in line: a letter, a space
            // and a key padded to 10, or "? 0x" and 8 digits. A key of up to 13 characters still
            // fits the buffer; snprintf would cut a longer one.
            char type[16];
            if (i.row)
                std::snprintf(type, sizeof type, "%c %-10.*s", i.row->type,
                              static_cast<int>(i.row->conf_var.size()), i.row->conf_var.data());
            else
                std::snprintf(type, sizeof type, "? 0x%08x", i.type);
            // Fetched before the line is begun, so a read error does not leave half a line behind.
            const auto content = content_text(i, versions);
            if (!content) return content.error();
            cli::report("  image %d  %s %08llx-%08llx %10llu bytes  %s\n", i.entry, type,
                        static_cast<ull>(i.payload.offset), static_cast<ull>(i.payload.end()),
                        static_cast<ull>(i.payload.length), escaped(*content).c_str());
        }
        return {};
    case position_kind::file_list:
        cli::report("\nfile list %d (block %d)\n", p.no.slot(), p.no.block());
        for (const file_entry& f : p.files)
            cli::report("  file %-3d %08llx-%08llx %10llu bytes  %s\n", f.entry,
                        static_cast<ull>(f.payload.offset), static_cast<ull>(f.payload.end()),
                        static_cast<ull>(f.payload.length), escaped(f.name).c_str());
        return {};
    }
    return {};
}

const char* json_bool(bool b) {
    return b ? "true" : "false";
}

// A text from the partition as a JSON member. Bytes that are not UTF-8 become \u00XX, which a
// JSON reader takes for the character U+00XX, so such a text also carries its bytes in hex.
std::string json_text(const char* member, std::string_view text) {
    // The member name is copied without escaping, so it must be plain text. The result may be one
    // member or two: "abc" gives only the member itself, while a lone byte ff adds the _hex one.
    // Callers place it in an object as a single piece, with no comma at its end.
    std::string out = "\"" + std::string(member) + "\": " + json_string(text);
    if (!valid_utf8(text))
        out += ", \"" + std::string(member) + "_hex\": \"" + hex_bytes(text) + "\"";
    return out;
}

// Prints the members without braces, for the caller to place inside an object it has opened. The
// hash is fetched first, so a failure prints none of them. Where there is no hash the value is a
// bare null, which is why the quotes are added here and not in the format.
cli::result<> json_payload(const payload_range& r, payload_hashes& hashes) {
    const auto sha256 = hashes.of(r);
    if (!sha256) return sha256.error();
    cli::report("\"start\": %llu, \"end\": %llu, \"size\": %llu, \"sha256\": %s",
                static_cast<ull>(r.offset), static_cast<ull>(r.end()), static_cast<ull>(r.length),
                *sha256 ? ("\"" + **sha256 + "\"").c_str() : "null");
    return {};
}

cli::result<> json_image(const image_entry& i, payload_hashes& hashes, kernel_versions& versions) {
    // The letter is the low byte alone, while type_code carries the whole number: type 0x0000016b
    // gives "k" and 363. The string is built with a count of 1, so a zero byte is kept and
    // json_string can escape it.
    std::string letter(1, static_cast<char>(i.type & 0xff));
    std::string key = i.row ? json_string(i.row->conf_var) : "null";
    cli::report("        {\"entry\": %d, \"type\": %s, \"type_code\": %u, \"key\": %s, ", i.entry,
                json_string(letter).c_str(), i.type, key.c_str());
    // The object is already open at this point, so after an error the output is not valid JSON,
    // and the error must go up rather than let the listing continue.
    if (auto payload = json_payload(i.payload, hashes); !payload) return payload;
    cli::report(", \"content\": \"%s\"", content_code(i.content.kind));
    if (i.content.kind == content_kind::arm64_image)
        cli::report(", \"text_offset\": %llu, \"image_size\": %llu",
                    static_cast<ull>(i.content.text_offset),
                    static_cast<ull>(i.content.image_size));
    if (i.content.kind == content_kind::arm64_image) {
        const auto version = versions.of(i.payload);
        if (!version) return version.error();
        // A kernel without a banner gets null, so the member is there for every arm64 image; other
        // kinds do not have it.
        cli::report(", \"linux_version\": %s", *version ? json_string(**version).c_str() : "null");
    }
    cli::report("}");
    return {};
}

cli::result<> json_file(const file_entry& f, payload_hashes& hashes) {
    cli::report("        {\"entry\": %d, %s, ", f.entry, json_text("name", f.name).c_str());
    if (auto payload = json_payload(f.payload, hashes); !payload) return payload;
    cli::report("}");
    return {};
}

// print_json skips empty positions before they get here, so the last return serves the
// unrecognised ones.
const char* kind_code(position_kind kind) {
    switch (kind) {
    case position_kind::configuration:
        return "configuration";
    case position_kind::file_list:
        return "file_list";
    case position_kind::unrecognised:
    case position_kind::empty:
        break;
    }
    return "unrecognised";
}

// The caller prints the opening bracket and this prints the closing one. The separator goes before
// each item, so none trails after the last: no items give "[]", two give a line break, the first,
// a comma and line break, then the second. The first item that fails ends the list without its
// bracket.
template <typename T, typename F> cli::result<> json_list(const std::vector<T>& items, F print) {
    for (std::size_t n = 0; n < items.size(); ++n) {
        cli::report(n == 0 ? "\n" : ",\n");
        if (auto printed = print(items[n]); !printed) return printed;
    }
    cli::report(items.empty() ? "]" : "\n      ]");
    return {};
}

cli::result<> json_position(const position& p, payload_hashes& hashes, kernel_versions& versions) {
    cli::report("    {\"block\": %d, \"slot\": %d, \"kind\": \"%s\"", p.no.block(), p.no.slot(),
                kind_code(p.kind));
    // Starts out as success, so an unrecognised position, which has no list, passes the check
    // below and is closed with only its block, slot and kind.
    cli::result<> listed;
    if (p.kind == position_kind::configuration) {
        cli::report(",\n      %s,\n      %s,\n      \"images\": [",
                    json_text("name", p.name).c_str(), json_text("bootargs", p.boot_args).c_str());
        listed = json_list(p.images,
                           [&](const image_entry& i) { return json_image(i, hashes, versions); });
    } else if (p.kind == position_kind::file_list) {
        cli::report(",\n      \"files\": [");
        listed = json_list(p.files, [&](const file_entry& f) { return json_file(f, hashes); });
    }
    if (!listed) return listed;
    cli::report("}");
    return {};
}

} // namespace

// Takes no hashes, unlike print_json, so a text listing does not ask for the digest of any
// payload.
cli::result<> print_text(const partition_map& m, const std::vector<finding>& findings,
                         kernel_versions& versions) {
    text_superblock(m);
    for (const position& p : m.positions)
        if (auto printed = text_position(p, versions); !printed) return printed;
    cli::report("\n%-15s %08llx\n", "data space end", static_cast<ull>(m.data_end));
    cli::report("%-15s %llu bytes\n", "partition size", static_cast<ull>(m.size));
    cli::report("%-15s %llu bytes\n", "free after it", free_bytes(m));
    if (findings.empty()) {
        cli::report("\nfindings: none\n");
        return {};
    }
    cli::report("\nfindings: %zu\n", findings.size());
    // finding_text leaves names from the partition unescaped, so the whole message is escaped
    // here.
    for (const finding& f : findings)
        cli::report("  %s: %s\n", traits(f.kind).code, escaped(finding_text(m, f)).c_str());
    return {};
}

cli::result<> print_json(const partition_map& m, const std::vector<finding>& findings,
                         payload_hashes& hashes, kernel_versions& versions) {
    // The magic and device_id come as whole members from json_text, each with its _hex companion
    // where needed, so the format has a bare %s for them.
    cli::report("{\n  \"superblock\": {%s, \"magic_right\": %s, \"version\": %u, "
                "\"version_right\": %s, %s},\n",
                json_text("magic", magic_text(m)).c_str(), json_bool(m.magic == sb_magic),
                m.version, json_bool(m.version == format_version),
                json_text("device_id", m.device_id).c_str());
    cli::report("  \"positions\": [");
    // The loop skips empty positions, so being first in the map does not mean being first in the
    // output. If block 0 were empty and block 1 in use, block 1 must get a line break and no
    // comma.
    bool any = false;
    for (const position& p : m.positions) {
        if (p.kind == position_kind::empty) continue;
        cli::report(any ? ",\n" : "\n");
        if (auto printed = json_position(p, hashes, versions); !printed) return printed;
        any = true;
    }
    cli::report(any ? "\n  ],\n" : "],\n");
    // These are decimal, as JSON has no hex numbers; the text form prints the data end in hex.
    cli::report(
        "  \"data_space_end\": %llu,\n  \"partition_size\": %llu,\n  \"free_bytes\": %llu,\n",
        static_cast<ull>(m.data_end), static_cast<ull>(m.size), free_bytes(m));
    cli::report("  \"findings\": [");
    // No position or entry numbers are given apart from the message; a script matches on the kind.
    for (std::size_t n = 0; n < findings.size(); ++n)
        cli::report("%s\n    {\"kind\": \"%s\", \"message\": %s}", n == 0 ? "" : ",",
                    traits(findings[n].kind).code,
                    json_string(finding_text(m, findings[n])).c_str());
    cli::report("%s]\n}\n", findings.empty() ? "" : "\n  ");
    return {};
}

} // namespace unconf
