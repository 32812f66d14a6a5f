#include "partition_writer.h"

#include "bootfs/layout.h"
#include "bootfs/text_field.h"
#include "data_space.h"
#include "data_space_limit.h"
#include "io_checked.h"

#include <algorithm>
#include <cstdio>

namespace conf {

namespace {

off_t position_offset(int slot) {
    return static_cast<off_t>(bootfs::block_size) * (slot + 1);
}

std::uint32_t end_of(const data& d) { return d.offset + d.size; }

void write_conf_block(const bconf& c, int fd) {
    bootfs::bootfs_conf bc{};
    bc.magic = bootfs::conf_magic;
    std::printf("no=%d (%s)\n\n", c.index, c.name.c_str());
    std::printf("  %s\n\n", c.bootargs.c_str());
    bootfs::write_text_field(bc.name, c.name);
    bootfs::write_text_field(bc.boot_args, c.bootargs);
    std::size_t entry = 0;
    for (const bconf_image& image : c.images) {
        const data& d = *image.payload;
        bc.images[entry++] = bootfs::bootfs_image{image.type, d.offset, d.size};
        std::printf("  %c %08x-%08x %s\n", static_cast<char>(image.type), d.offset, end_of(d),
                    d.path.c_str());
    }
    lseek_checked(fd, position_offset(c.index));
    write_checked(fd, &bc, sizeof bc);
    std::printf("\n");
}

// Returns the number of files placed, at most 51.
std::size_t write_files_block(const model& m, std::size_t files_written, int slot, int fd) {
    std::printf("file list block %d\n\n", slot);
    bootfs::bootfs_files bf{};
    bf.magic = bootfs::files_magic;
    std::size_t files_rem =
        std::min<std::size_t>(bootfs::files_per_block, m.files.size() - files_written);
    for (std::size_t j = 0; j < files_rem; ++j) {
        const file& f = m.files[files_written + j];
        const data& d = *f.payload;
        bootfs::bootfs_file& entry = bf.files[j];
        bootfs::write_text_field(entry.name, f.name);
        entry.data_off = d.offset;
        entry.data_len = d.size;
        std::printf("  %08x-%08x %s %s\n", d.offset, end_of(d), f.name.c_str(), d.path.c_str());
    }
    lseek_checked(fd, position_offset(slot));
    write_checked(fd, &bf, sizeof bf);
    std::printf("\n");
    return files_rem;
}

} // namespace

void write_superblock(const model& m, int fd) {
    lseek_checked(fd, 0);
    bootfs::bootfs_sb sb{};
    sb.magic = bootfs::sb_magic;
    sb.version = bootfs::format_version;
    if (m.device_id)
        bootfs::write_text_field(sb.device_id, *m.device_id);
    write_checked(fd, &sb, sizeof sb);
}

std::uint64_t write_data_space(model& m, int fd) {
    std::uint64_t off_c = bootfs::data_space_start;
    for (data& d : m.data_list) {
        if (off_c >= data_space_limit)
            fail_data_space_limit(d.path.c_str());
        lseek_checked(fd, static_cast<off_t>(off_c));
        lseek_checked(d.fd, 0);
        d.offset = static_cast<std::uint32_t>(off_c);
        d.size = static_cast<std::uint32_t>(write_fd_checked(fd, d.fd, d.path.c_str()));
        off_c = next_payload_offset(off_c, d.size);
        std::printf("    %08x-%08x: %s (size %u KiB)\n", d.offset, end_of(d), d.path.c_str(),
                    d.size / 1024);
    }
    return off_c;
}

void write_block_positions(const model& m, int fd) {
    static const std::uint8_t zero[bootfs::block_size] = {};
    std::size_t files_written = 0;
    for (int i = 0; i < n_slots; ++i) {
        const bconf& c = m.confs[static_cast<std::size_t>(i)];
        if (c.used) {
            write_conf_block(c, fd);
        } else if (files_written < m.files.size()) {
            files_written += write_files_block(m, files_written, i, fd);
        } else {
            lseek_checked(fd, position_offset(i));
            write_checked(fd, zero, sizeof zero);
        }
    }
}

} // namespace conf
