#include "exported_images.h"

#include "cli/fail.h"

namespace unconf {

const exported_image* exported_images::find_image(std::uint32_t data_off,
                                                  std::uint32_t data_len) const {
    for (const exported_image& row : rows_)
        if (row.used && row.data_off == data_off && row.data_len == data_len) return &row;
    return nullptr;
}

const exported_image& exported_images::add_image(std::uint32_t data_off, std::uint32_t data_len,
                                                 const std::string& path) {
    for (exported_image& row : rows_) {
        if (!row.used) {
            row = exported_image{true, data_off, data_len, path};
            return row;
        }
    }
    cli::fail("ERROR: too many images\n");
}

} // namespace unconf
