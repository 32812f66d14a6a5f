#pragma once

#include "boot_conf_writer.h"
#include "bootfs/partition_map.h"
#include "cli/result.h"
#include "export_dir.h"
#include "exported_images.h"
#include "payload_export.h"

namespace unconf {

// Writes the slot's lines to boot.conf and exports each image payload not exported before.
cli::result<> export_conf_block(const bootfs::position& p, const export_dirs& dirs,
                                boot_conf_writer& out, exported_images& images,
                                payload_export& payloads);

// Exports every listed file into files/.
cli::result<> export_files_block(const bootfs::position& p, const export_dirs& dirs,
                                 payload_export& payloads);

} // namespace unconf
