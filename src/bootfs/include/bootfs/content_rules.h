#pragma once

// What makes a configuration unbootable by its contents: a required image that is empty, a
// device tree that is none, or an image that is plainly of another kind (a device tree given
// as the kernel, a kernel given as the firmware). The listing reports these as findings, the
// compiler as warnings; both judge the bytes that are stored.

#include "content.h"
#include "image_types.h"

#include <cstdint>
#include <optional>

namespace bootfs {

enum class content_fault {
    empty,             // a required image of 0 bytes
    not_a_device_tree, // a dtb or dtb2 that holds something else
    wrong_kind,        // an image of a kind its key never takes
};

struct content_problem {
    content_fault fault;
    content_kind found; // for wrong_kind: what the image is
};

// Judges one image of a configuration, of the given stored length and content. An image
// whose content cannot be seen (outside the partition) or was not looked at is judged by its
// length alone.
std::optional<content_problem> judge_image(const image_type& row, std::uint64_t length,
                                           const payload_content& content);

// "a uImage", "an arm64 kernel Image", "a flattened device tree", "a BMP picture": what a
// wrong_kind image is, as messages name it.
const char* kind_with_article(content_kind kind);

} // namespace bootfs
