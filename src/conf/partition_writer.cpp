#include "partition_writer.h"

#include "bootfs/data_space.h"
#include "bootfs/text_field.h"
#include "io_checked.h"
#include "os/report.h"
#include "plan.h"

#include <algorithm>

namespace conf {

namespace {

unsigned long long end_of(const data& d) {
    return static_cast<unsigned long long>(d.offset) + d.size;
}

void write_conf_block(const bconf& c, int fd) {
    bootfs::bootfs_conf bc{};
    bc.magic = bootfs::conf_magic;
    os::report("no=%d (%s)\n\n", c.index, c.name.c_str());
    os::report("  %s\n\n", c.bootargs.c_str());
    bootfs::write_text_field(bc.name, c.name);
    bootfs::write_text_field(bc.boot_args, c.bootargs);
    std::size_t entry = 0;
    for (const bconf_image& image : c.images) {
        const data& d = *image.payload;
        bc.images[entry++] = bootfs::bootfs_image{image.type, d.offset, d.size};
        os::report("  %c %08x-%08llx %s\n", static_cast<char>(image.type), d.offset, end_of(d),
                   d.path.c_str());
    }
    write_checked(fd, &bc, sizeof bc, bootfs::position_offset(c.index));
    os::report("\n");
}

// Returns the number of files placed, at most 51.
std::size_t write_files_block(const model& m, std::size_t files_written, int slot, int fd) {
    os::report("file list block %d\n\n", slot);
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
        os::report("  %08x-%08llx %s %s\n", d.offset, end_of(d), f.name.c_str(), d.path.c_str());
    }
    write_checked(fd, &bf, sizeof bf, bootfs::position_offset(slot));
    os::report("\n");
    return files_rem;
}

void write_superblock(const model& m, int fd) {
    bootfs::bootfs_sb sb{};
    sb.magic = bootfs::sb_magic;
    sb.version = bootfs::format_version;
    if (m.device_id) bootfs::write_text_field(sb.device_id, *m.device_id);
    write_checked(fd, &sb, sizeof sb, 0);
}

// Copies every payload once, in registration order, where the cursor really stands: a file
// that changed size since it was planned moves what follows, and the entries record what was
// copied.
std::uint64_t write_data_space(model& m, int fd) {
    std::uint64_t cursor = bootfs::data_space_start;
    for (data& d : m.data_list) {
        if (!bootfs::payload_fits(cursor, 0)) fail_data_space_limit(d.path.c_str());
        d.offset = static_cast<std::uint32_t>(cursor);
        d.size = static_cast<std::uint32_t>(write_fd_checked(fd, cursor, d.fd, d.path.c_str()));
        cursor = bootfs::next_payload_offset(cursor, d.size);
        os::report("    %08x-%08llx: %s (size %u KiB)\n", d.offset, end_of(d), d.path.c_str(),
                   d.size / 1024);
    }
    return cursor;
}

void write_block_positions(const model& m, int fd) {
    static const bootfs::block_bytes zero{};
    std::size_t files_written = 0;
    for (int i = 0; i < n_slots; ++i) {
        const bconf& c = m.confs[static_cast<std::size_t>(i)];
        if (c.used)
            write_conf_block(c, fd);
        else if (files_written < m.files.size())
            files_written += write_files_block(m, files_written, i, fd);
        else
            write_checked(fd, zero.data(), zero.size(), bootfs::position_offset(i));
    }
}

} // namespace

void write_partition(model& m, const target& t) {
    static const std::uint8_t metadata_zeros[bootfs::data_space_start] = {};
    write_checked(t.fd, metadata_zeros, sizeof metadata_zeros, 0);
    flush_data_checked(t.fd);

    os::report("Data space:\n\n");
    std::uint64_t end = write_data_space(m, t.fd);
    if (t.regular) truncate_checked(t.fd, end); // a loop device drops a partial last sector
    os::report("\nBoot configurations:\n\n");
    write_block_positions(m, t.fd);
    flush_data_checked(t.fd);

    write_superblock(m, t.fd);
    os::report("Total filesystem size %zu KiB\n\n", static_cast<std::size_t>(end / 1024));
}

} // namespace conf
