#include "block_export.h"

#include "bootfs/text.h"

#include <string>
#include <string_view>

namespace unconf {

namespace {

bool has_line_feed(std::string_view text) {
    return text.find('\n') != std::string_view::npos;
}

output_file image_file(const export_dirs& dirs, const bootfs::image_entry& i,
                       bootfs::position_no no) {
    std::string stem = std::string(i.row->conf_var) + "-" + std::to_string(no.slot()) + ".img";
    // Only the exact code of 'S' is a splash image's folder; a type with other bits set is
    // named by its letter but stays beside boot.conf.
    if (i.type == bootfs::splash_type) return {dirs.splash, stem, "splash/" + stem};
    return {dirs.root, stem, stem};
}

// The letter as it is when it can be read, as \xNN when it is a blank, a control byte or not
// ASCII, so that no raw byte reaches the terminal.
cli::error invalid_type(char letter) {
    auto byte = static_cast<unsigned char>(letter);
    if (byte >= 0x21 && byte <= 0x7e) return cli::failure("ERROR: Invalid image type %c\n", letter);
    return cli::failure("ERROR: Invalid image type \\x%02x\n", byte);
}

} // namespace

cli::result<> export_conf_block(const bootfs::position& p, const export_dirs& dirs,
                                boot_conf_writer& out, exported_images& images,
                                payload_export& payloads) {
    if (auto written = out.no_line(p.no); !written) return written;
    // A line feed would inject lines into boot.conf, and so whatever a later compile reads.
    if (has_line_feed(p.name))
        return cli::failure("ERROR: name of no=%d contains a line feed\n", p.no.slot());
    if (auto written = out.conf_line("name", p.name); !written) return written;
    if (has_line_feed(p.boot_args))
        return cli::failure("ERROR: bootargs of no=%d contains a line feed\n", p.no.slot());
    if (auto written = out.conf_line("bootargs", p.boot_args); !written) return written;

    for (const bootfs::image_entry& i : p.images) {
        if (!i.row) return invalid_type(i.letter);
        const exported_image* image = images.find_image(i.payload);
        if (!image) {
            output_file file = image_file(dirs, i, p.no);
            const auto added = images.add_image(i.payload, file.path);
            if (!added) return added.error();
            image = *added;
            if (auto exported = payloads.export_payload(file, i.payload); !exported)
                return exported;
        }
        if (auto written = out.conf_line(i.row->conf_var, image->path); !written) return written;
    }
    return {};
}

cli::result<> export_files_block(const bootfs::position& p, const export_dirs& dirs,
                                 payload_export& payloads) {
    for (const bootfs::file_entry& f : p.files) {
        if (!bootfs::is_plain_file_name(f.name))
            return cli::failure("ERROR: Invalid file name '%s' in file list\n",
                                bootfs::escaped(f.name).c_str());
        if (auto exported =
                payloads.export_payload({dirs.files, f.name, "files/" + f.name}, f.payload);
            !exported)
            return exported;
    }
    return {};
}

} // namespace unconf
