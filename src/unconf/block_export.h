#pragma once

#include "boot_conf_writer.h"
#include "bootfs/layout.h"
#include "exported_images.h"

namespace unconf {

// Writes the slot's lines to boot.conf and copies each image payload not exported before.
void export_conf_block(const bootfs::bootfs_conf& c, int slot, int fd, boot_conf_writer& out,
                       exported_images& images);

// Copies every listed file into files/.
void export_files_block(const bootfs::bootfs_files& b, int fd);

} // namespace unconf
