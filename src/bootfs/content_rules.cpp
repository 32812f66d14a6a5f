/*
 * Judges an image by its row's type letter and the kind its content was recognised as. Letters D
 * and 2 demand a device tree; L, A and S each have a list of kinds they refuse, and judge_image
 * reports a kind found there. Length is tested before kind, so an empty image gets no complaint
 * about its kind.
 */
#include "bootfs/content_rules.h"

#include <algorithm>
#include <span>

namespace bootfs {

namespace {

using enum content_kind;

// The kinds an image of the key is plainly not; anything else (an unknown content, gzip data,
// a kernel as a uImage) may well boot.
constexpr content_kind not_a_kernel[] = {device_tree, bmp};
constexpr content_kind not_firmware[] = {uimage, arm64_image, device_tree, bmp};
constexpr content_kind not_a_picture[] = {uimage, arm64_image, device_tree};

std::span<const content_kind> wrong_kinds_for(char letter) {
    switch (letter) {
    case 'L':
        return not_a_kernel;
    case 'A':
        return not_firmware;
    case 'S':
        return not_a_picture;
    // An empty list refuses nothing, so a letter without a case here never yields wrong_kind.
    default:
        return {};
    }
}

bool is_wrong_kind(char letter, content_kind kind) {
    auto wrong = wrong_kinds_for(letter);
    return std::find(wrong.begin(), wrong.end(), kind) != wrong.end();
}

bool is_device_tree_key(char letter) {
    return letter == 'D' || letter == '2';
}

} // namespace

std::optional<content_problem> judge_image(const image_type& row, std::uint64_t length,
                                           const payload_content& content) {
    if (content.kind == outside) return std::nullopt;
    if (length == 0 || content.kind == empty) {
        if (row.optional) return std::nullopt;
        return content_problem{content_fault::empty, empty};
    }
    // Must follow the length test: a required image of 0 bytes is a fault even when nobody looked
    // at its content.
    if (content.kind == unread) return std::nullopt;
    // Stricter than the lists: unknown content or gzip data passes under L but is a fault under D.
    if (is_device_tree_key(row.type) && content.kind != device_tree)
        return content_problem{content_fault::not_a_device_tree, content.kind};
    if (is_wrong_kind(row.type, content.kind))
        return content_problem{content_fault::wrong_kind, content.kind};
    return std::nullopt;
}

const char* kind_with_article(content_kind kind) {
    switch (kind) {
    case content_kind::uimage:
        return "a uImage";
    case content_kind::arm64_image:
        return "an arm64 kernel Image";
    case content_kind::device_tree:
        return "a flattened device tree";
    case content_kind::bmp:
        return "a BMP picture";
    case content_kind::gzip:
        return "gzip data";
    case content_kind::empty:
        return "empty";
    case content_kind::unread:
    case content_kind::outside:
    case content_kind::unknown:
        break;
    }
    return "of unknown content";
}

} // namespace bootfs
