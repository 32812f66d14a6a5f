/*
 * Searches and fills a fixed table from the front, never freeing a row, so a returned pointer
 * holds while the table stays in place. add_image does not look for duplicates: call find_image
 * first.
 */
#include "exported_images.h"

namespace unconf {

const exported_image* exported_images::find_image(const bootfs::payload_range& payload) const {
    for (const exported_image& row : rows_)
        if (row.used && row.payload == payload) return &row;
    return nullptr;
}

cli::result<const exported_image*> exported_images::add_image(const bootfs::payload_range& payload,
                                                              const std::string& path) {
    for (exported_image& row : rows_) {
        if (!row.used) {
            row = exported_image{true, payload, path};
            return &row;
        }
    }
    return cli::failure("ERROR: too many images\n");
}

} // namespace unconf
