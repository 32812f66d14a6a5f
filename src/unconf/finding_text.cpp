/*
 * Turns a finding into its message by a switch over its kind. The finding carries only references
 * to entries, so the names, ranges and types are looked up again in the partition map, which must
 * be the one the finding came from. Text from the partition goes into the message as it stands,
 * and escaping it is left to whoever prints it.
 */
#include "finding_text.h"

#include "bootfs/content_rules.h"
#include "bootfs/data_space.h"

#include <cstdarg>
#include <cstdio>

namespace unconf {

using namespace bootfs;

namespace {

using ull = unsigned long long;

// Declared apart from its definition because GCC takes no attribute after the declarator of a
// definition. With it the compiler checks each call's arguments against the format.
std::string format(const char* format, ...) __attribute__((format(printf, 1, 2)));

// Formats in two passes: the first, with no buffer, returns the length, and the second writes into
// a string of that size. The first pass uses up args, hence the copy. The size passed is one more
// than the string's, as vsnprintf also writes an ending zero, which lands on the string's own.
std::string format(const char* format, ...) {
    va_list args, again;
    va_start(args, format);
    va_copy(again, args);
    std::string out(static_cast<std::size_t>(std::vsnprintf(nullptr, 0, format, args)), '\0');
    std::vsnprintf(out.data(), out.size() + 1, format, again);
    va_end(again);
    va_end(args);
    return out;
}

// For the precision of %.*s, which must be an int. The key is printed by its length and needs no
// ending zero.
int key_length(const image_type& row) {
    return static_cast<int>(row.conf_var.size());
}

// An entry as the findings name it, with its payload, from the map it was found in.
struct named_entry {
    std::string name;
    payload_range payload;
};

// Tries the reference as an image, then as a listed file. An image whose type has no table row is
// named by number, as in "no=1 image 0 (type 0x00000041)". The last return still gives a name and
// an empty payload, so callers need no failure path.
named_entry entry_of(const partition_map& m, entry_ref at) {
    if (const image_entry* i = image_at(m, at)) {
        std::string type = i->row ? std::string(i->row->conf_var) : format("type 0x%08x", i->type);
        return {format("no=%d image %d (%s)", at.no->slot(), i->entry, type.c_str()), i->payload};
    }
    if (const file_entry* f = file_at(m, at))
        return {format("file list %d file %d (%s)", at.no->slot(), f->entry, f->name.c_str()),
                f->payload};
    // Only a finding of another map names an entry this one lacks.
    // Block 0 stands for none: the superblock.
    return {format("block %d entry %d", at.no ? at.no->block() : 0, at.entry), {}};
}

// Eight hex digits are a minimum: offset 0x1000 prints as 00001000, while 0x123456789 keeps its
// nine digits.
std::string range(const payload_range& r) {
    return format("%08llx-%08llx", static_cast<ull>(r.offset), static_cast<ull>(r.end()));
}

// Gives 0 where the reference names no image, so that the message can still be printed.
std::uint32_t stored_type(const partition_map& m, entry_ref at) {
    const image_entry* i = image_at(m, at);
    return i ? i->type : 0;
}

} // namespace

std::string finding_text(const partition_map& m, const finding& f) {
    // Of a finding about a position, which every kind that prints one has.
    const std::optional<position_no> no = f.at.no;
    // There is no default label, so a compiler that warns about switches can point out a kind
    // without a case.
    switch (f.kind) {
    case fault::short_partition:
        return format("the partition holds only %llu of the %llu bytes of its superblock and "
                      "block positions",
                      static_cast<ull>(m.metadata_read), static_cast<ull>(data_space_start));
    case fault::no_magic:
        return "the superblock does not begin with the magic :BOOTFS:";
    case fault::wrong_version:
        return format("the superblock's version is %u, not %u", m.version, format_version);
    case fault::device_id_line_feed:
        return "the device_id contains a line feed";
    case fault::device_id_fills:
        // The size comes from the field itself, so the message follows a change of the struct. The
        // messages about names do the same.
        return format("the device_id fills its %zu bytes without an ending zero",
                      sizeof(bootfs_sb::device_id));
    case fault::unmarked_block:
        return format("no=%d: block %d carries no magic; an update may have been cut short",
                      no->slot(), no->block());
    case fault::no_configuration:
        return "the partition holds no configuration";
    case fault::name_empty:
        return format("no=%d has an empty name", no->slot());
    case fault::name_blank:
        return format("the name of no=%d is only blanks", no->slot());
    case fault::name_fills:
        return format("the name of no=%d fills its %zu bytes without an ending zero", no->slot(),
                      sizeof(bootfs_conf::name));
    case fault::name_line_feed:
        return format("the name of no=%d contains a line feed", no->slot());
    case fault::boot_args_line_feed:
        return format("the bootargs of no=%d contain a line feed", no->slot());
    case fault::unknown_type:
        return format("no=%d image %d has the unknown type 0x%08x", no->slot(), f.at.entry,
                      stored_type(m, f.at));
    case fault::type_bits: {
        const image_entry* i = image_at(m, f.at);
        // An entry without a table row leaves the key empty and the message shows "()". A type of
        // 0x0000016b, for example, has the letter k in its low byte and one bit set above it.
        std::string_view key = i && i->row ? i->row->conf_var : "";
        return format("no=%d image %d (%.*s) has the type 0x%08x: bits above its letter are set",
                      no->slot(), f.at.entry, static_cast<int>(key.size()), key.data(),
                      stored_type(m, f.at));
    }
    case fault::duplicate_type:
        // This kind and missing_image read f.type without a check, so a finding of either kind
        // must carry its type.
        return format("no=%d has %d %.*s images", no->slot(), f.count, key_length(*f.type),
                      f.type->conf_var.data());
    case fault::missing_image:
        return format("no=%d has no %.*s image", no->slot(), key_length(*f.type),
                      f.type->conf_var.data());
    case fault::empty_image:
        return entry_of(m, f.at).name + " is empty";
    case fault::not_a_device_tree:
        return entry_of(m, f.at).name + " is not a flattened device tree";
    case fault::wrong_kind:
        return entry_of(m, f.at).name + " is " + kind_with_article(f.found);
    case fault::file_name_not_plain:
        return entry_of(m, f.at).name + " is not a plain file name";
    case fault::file_name_fills:
        return format("%s fills its %zu bytes without an ending zero",
                      entry_of(m, f.at).name.c_str(), sizeof(bootfs_file::name));
    case fault::too_many_files:
        return format("the file lists name %d files; kelvo-conf takes %zu", f.count,
                      compiler_max_files);
    case fault::duplicate_name:
        return entry_of(m, f.at).name + " repeats the name of " + entry_of(m, f.other).name;
    case fault::past_end: {
        // Kept in a variable because both the name and the payload are needed from one lookup. The
        // string made by range() lives until the whole format call has ended, so its c_str() stays
        // valid there.
        named_entry e = entry_of(m, f.at);
        return format("%s %s ends past the end of the partition (%llu bytes)", e.name.c_str(),
                      range(e.payload).c_str(), static_cast<ull>(m.size));
    }
    case fault::in_metadata: {
        named_entry e = entry_of(m, f.at);
        return format("%s %s lies in the superblock and block positions, before %08llx",
                      e.name.c_str(), range(e.payload).c_str(), static_cast<ull>(data_space_start));
    }
    case fault::misaligned: {
        named_entry e = entry_of(m, f.at);
        return format("%s %s does not start on a multiple of %llu bytes", e.name.c_str(),
                      range(e.payload).c_str(), static_cast<ull>(payload_alignment));
    }
    case fault::overlap: {
        // The entry at fault comes first and the one it runs into second, each with its own range,
        // so that the reader can compare them.
        named_entry e = entry_of(m, f.at), reach = entry_of(m, f.other);
        return format("%s %s overlaps %s %s", e.name.c_str(), range(e.payload).c_str(),
                      reach.name.c_str(), range(reach.payload).c_str());
    }
    }
    // Reached only by a kind without a case above; its code word then serves as the message.
    return traits(f.kind).code;
}

} // namespace unconf
