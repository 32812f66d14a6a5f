#include "exported_images.h"

#include "bootfs/fail.h"

#include <array>

namespace unconf {

namespace {

std::array<exported_image, max_exported_images> exported_images;

} // namespace

const exported_image* find_image(std::uint32_t data_off, std::uint32_t data_len) {
    for (const exported_image& row : exported_images)
        if (row.used && row.data_off == data_off && row.data_len == data_len)
            return &row;
    return nullptr;
}

const exported_image& add_image(std::uint32_t data_off, std::uint32_t data_len,
                                const std::string& path) {
    for (exported_image& row : exported_images) {
        if (!row.used) {
            row = exported_image{true, data_off, data_len, path};
            return row;
        }
    }
    bootfs::fail("ERROR: too many images\n");
}

} // namespace unconf
