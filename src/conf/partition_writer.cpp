#include "partition_writer.h"

#include "bootfs/data_space.h"
#include "bootfs/text_field.h"
#include "io_checked.h"
#include "os/report.h"
#include "plan.h"
#include "progress.h"

#include <algorithm>
#include <cstring>

namespace conf {

namespace {

unsigned long long end_of(const data& d) {
    return static_cast<unsigned long long>(d.offset) + d.size;
}

template <typename Record> void store(bootfs::block_bytes& block, const Record& r) {
    static_assert(sizeof r == sizeof block);
    std::memcpy(block.data(), &r, sizeof r);
}

bootfs::bootfs_conf conf_block(const bconf& c) {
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
    os::report("\n");
    return bc;
}

// Lists files from the first one not yet listed, at most 51.
bootfs::bootfs_files files_block(const model& m, std::size_t& files_listed, int slot) {
    os::report("file list block %d\n\n", slot);
    bootfs::bootfs_files bf{};
    bf.magic = bootfs::files_magic;
    std::size_t files_rem =
        std::min<std::size_t>(bootfs::files_per_block, m.files.size() - files_listed);
    for (std::size_t j = 0; j < files_rem; ++j) {
        const file& f = m.files[files_listed + j];
        const data& d = *f.payload;
        bootfs::bootfs_file& entry = bf.files[j];
        bootfs::write_text_field(entry.name, f.name);
        entry.data_off = d.offset;
        entry.data_len = d.size;
        os::report("  %08x-%08llx %s %s\n", d.offset, end_of(d), f.name.c_str(), d.path.c_str());
    }
    os::report("\n");
    files_listed += files_rem;
    return bf;
}

bootfs::bootfs_sb superblock(const model& m) {
    bootfs::bootfs_sb sb{};
    sb.magic = bootfs::sb_magic;
    sb.version = bootfs::format_version;
    if (m.device_id) bootfs::write_text_field(sb.device_id, *m.device_id);
    return sb;
}

// Copies every payload once, in registration order, where the cursor really stands: a file
// that changed size since it was planned moves what follows, and the entries record what was
// copied.
std::uint64_t write_data_space(model& m, int fd, progress& bar) {
    std::uint64_t cursor = bootfs::data_space_start;
    for (data& d : m.data_list) {
        if (!bootfs::payload_fits(cursor, 0)) fail_data_space_limit(d.path.c_str());
        d.offset = static_cast<std::uint32_t>(cursor);
        stored_content stored = write_fd_checked(fd, cursor, d.fd, d.path.c_str(), bar);
        d.skipped = static_cast<std::uint32_t>(stored.skipped);
        d.size = static_cast<std::uint32_t>(stored.length);
        cursor = bootfs::next_payload_offset(cursor, d.size);
        bar.clear();
        os::report("    %08x-%08llx: %s (size %u KiB)\n", d.offset, end_of(d), d.path.c_str(),
                   d.size / 1024);
    }
    return cursor;
}

// Fills blocks 1 to 32: configuration blocks, file list blocks in the free positions, and
// zero blocks.
void fill_block_positions(const model& m, metadata_blocks& blocks) {
    std::size_t files_listed = 0;
    for (int i = 0; i < n_slots; ++i) {
        const bconf& c = m.confs[static_cast<std::size_t>(i)];
        bootfs::block_bytes& block = blocks[static_cast<std::size_t>(i) + 1];
        if (c.used)
            store(block, conf_block(c));
        else if (files_listed < m.files.size())
            store(block, files_block(m, files_listed, i));
    }
    if (files_listed < m.files.size())
        os::report("WARNING: %zu of %zu extra files are stored but not listed: no block position "
                   "is free\n",
                   m.files.size() - files_listed, m.files.size());
}

} // namespace

metadata_blocks write_partition(model& m, const plan& p, const target& t) {
    static const metadata_blocks zeros{};
    write_checked(t.fd, zeros.data(), sizeof zeros, 0);
    flush_data_checked(t.fd);

    os::report("Data space:\n\n");
    progress bar(p.end - bootfs::data_space_start, t.block);
    std::uint64_t end = write_data_space(m, t.fd, bar);
    if (t.regular) truncate_checked(t.fd, end); // a loop device drops a partial last sector
    os::report("\nBoot configurations:\n\n");
    metadata_blocks blocks{};
    fill_block_positions(m, blocks);
    write_checked(t.fd, blocks[1].data(), bootfs::n_positions * bootfs::block_size,
                  bootfs::position_offset(0));
    bar.flushing();
    flush_data_checked(t.fd);
    bar.clear();

    store(blocks[0], superblock(m));
    write_checked(t.fd, blocks[0].data(), bootfs::block_size, 0);
    os::report("Total filesystem size %zu KiB\n\n", static_cast<std::size_t>(end / 1024));
    return blocks;
}

} // namespace conf
