#include "block_export.h"

#include "bootfs/image_types.h"
#include "bootfs/text_field.h"
#include "os/fail.h"
#include "printable.h"

#include <string>
#include <string_view>

namespace unconf {

namespace {

bool has_line_feed(std::string_view text) {
    return text.find('\n') != std::string_view::npos;
}

output_file image_file(const export_dirs& dirs, const bootfs::image_type& row, std::uint32_t type,
                       int slot) {
    std::string stem = std::string(row.conf_var) + "-" + std::to_string(slot) + ".img";
    if (type == bootfs::splash_type) return {dirs.splash, stem, "splash/" + stem};
    return {dirs.root, stem, stem};
}

} // namespace

void export_conf_block(const bootfs::bootfs_conf& c, int slot, const export_dirs& dirs,
                       boot_conf_writer& out, exported_images& images, payload_export& payloads) {
    out.no_line(slot);
    // A line feed would inject lines into boot.conf, and so whatever a later compile reads.
    std::string_view name = bootfs::read_text_field(c.name);
    if (has_line_feed(name)) os::fail("ERROR: name of no=%d contains a line feed\n", slot);
    out.conf_line("name", name);
    std::string_view boot_args = bootfs::read_text_field(c.boot_args);
    if (has_line_feed(boot_args)) os::fail("ERROR: bootargs of no=%d contains a line feed\n", slot);
    out.conf_line("bootargs", boot_args);

    for (const bootfs::bootfs_image& entry : c.images) {
        std::uint32_t type = entry.type;
        if (type == 0) continue;
        char letter = static_cast<char>(type & 0xff);
        const bootfs::image_type* row = bootfs::find_type(letter);
        if (!row) os::fail("ERROR: Invalid image type %c\n", letter);
        std::uint32_t data_off = entry.data_off, data_len = entry.data_len;
        const exported_image* image = images.find_image(data_off, data_len);
        if (!image) {
            output_file file = image_file(dirs, *row, type, slot);
            image = &images.add_image(data_off, data_len, file.path);
            payloads.export_payload(file, data_off, data_len);
        }
        out.conf_line(row->conf_var, image->path);
    }
}

void export_files_block(const bootfs::bootfs_files& b, const export_dirs& dirs,
                        payload_export& payloads) {
    for (const bootfs::bootfs_file& entry : b.files) {
        if (entry.name[0] == '\0') continue;
        std::string name(bootfs::read_text_field(entry.name));
        if (name.find('/') != std::string::npos || name == "." || name == "..")
            os::fail("ERROR: Invalid file name '%s' in file list\n", printable(name).c_str());
        payloads.export_payload({dirs.files, name, "files/" + name}, entry.data_off,
                                entry.data_len);
    }
}

} // namespace unconf
