#pragma once

// What makes a partition unsound: anything that a boot loader or an export would trip over,
// or that the compiler never writes. A finding says what and where; the programs word it.

#include "content.h"
#include "image_types.h"
#include "partition_map.h"

#include <cstddef>
#include <optional>
#include <vector>

namespace bootfs {

enum class fault {
    short_partition, // shorter than its superblock and block positions
    no_magic,
    wrong_version,
    device_id_line_feed,
    device_id_fills, // its whole field, with no ending zero
    unmarked_block,  // a position whose block carries neither magic
    no_configuration,
    name_empty,
    name_blank,
    name_fills,
    name_line_feed,
    boot_args_line_feed,
    unknown_type,
    type_bits, // bits above the letter
    duplicate_type,
    missing_image,
    empty_image,
    not_a_device_tree,
    wrong_kind,
    file_name_not_plain,
    file_name_fills,
    duplicate_name,
    too_many_files, // more distinct names than the compiler takes from files/
    past_end,
    in_metadata,
    misaligned, // a payload that starts off a multiple of 512
    overlap,
};

struct fault_traits {
    const char* code; // one fixed word a script can match, such as "past-end"
    // An update keeps what the card holds: it must know which bytes belong to which payload,
    // and that the card is a partition of this format at all.
    bool unfit_for_update;
    // The compiler writes such a partition, having warned of it: contents that cannot boot,
    // or no configuration at all.
    bool compiler_writes;
};

constexpr fault_traits traits(fault f) {
    switch (f) {
    case fault::short_partition:
        return {"short-partition", false, false};
    case fault::no_magic:
        return {"no-magic", true, false};
    case fault::wrong_version:
        return {"wrong-version", true, false};
    case fault::device_id_line_feed:
    case fault::name_line_feed:
    case fault::boot_args_line_feed:
        return {"line-feed", false, false};
    case fault::device_id_fills:
    case fault::name_empty:
    case fault::name_blank:
    case fault::name_fills:
    case fault::file_name_not_plain:
    case fault::file_name_fills:
        return {"invalid-name", false, false};
    case fault::unmarked_block:
        return {"unmarked-block", false, false};
    case fault::no_configuration:
        return {"no-configuration", false, true};
    case fault::unknown_type:
        return {"unknown-type", false, false};
    case fault::type_bits:
        return {"type-bits", false, false};
    case fault::duplicate_type:
        return {"duplicate-type", false, false};
    case fault::missing_image:
        return {"missing-image", false, false};
    case fault::empty_image:
        return {"empty-image", false, true};
    case fault::not_a_device_tree:
    case fault::wrong_kind:
        return {"wrong-kind", false, true};
    case fault::duplicate_name:
        return {"duplicate-name", false, false};
    case fault::too_many_files:
        return {"too-many-files", false, false};
    case fault::past_end:
        return {"past-end", true, false};
    case fault::in_metadata:
        return {"in-metadata", true, false};
    case fault::misaligned:
        return {"misaligned", true, false};
    case fault::overlap:
        return {"overlap", true, false};
    }
    return {"unknown", true, false};
}

// A position, or one of its image or file entries.
struct entry_ref {
    std::optional<position_no> no; // none for the superblock and the partition as a whole
    int entry = 0;                 // 0 for the position itself
    bool operator==(const entry_ref&) const = default;
};

struct finding {
    fault kind;
    entry_ref at;
    // An overlap's payload that reaches this one; the entry a duplicate name repeats.
    entry_ref other{};
    const image_type* type = nullptr; // duplicate_type and missing_image
    int count = 0; // duplicate_type: the images of the type; too_many_files: the names
    content_kind found = content_kind::unknown; // wrong_kind: what the image is instead
    bool operator==(const finding&) const = default;
};

// The most files the compiler takes from a configuration's files/.
inline constexpr std::size_t compiler_max_files = 400;

// The findings in a fixed order: the superblock's, each position's in block order, where the
// payloads lie, and last the payloads that overlap.
std::vector<finding> find_faults(const partition_map& m);

// The first of the findings that keeps an update from knowing what the card holds, or none
// where an update may keep it.
const finding* first_unfit_for_update(const std::vector<finding>& findings);

// The entry a finding names, or none where the map holds no such entry.
const image_entry* image_at(const partition_map& m, entry_ref at);
const file_entry* file_at(const partition_map& m, entry_ref at);

} // namespace bootfs
