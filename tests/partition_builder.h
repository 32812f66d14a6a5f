/*
 * Holds a whole partition as one string and patches records into it. The constructor lays down a
 * superblock, the chained calls overwrite parts of it in call order, and write() saves the result.
 * Entries are stored without comparing them to the payload bytes or the partition's size, so
 * ranges may overlap or run past the end; put() supplies the payload itself.
 */
#pragma once

// Crafts partitions byte by byte, for cases that no compile produces or that a block shows best.

#include "bootfs/layout.h"
#include "bootfs/position_no.h"
#include "harness.h"

#include <cstring>
#include <string>
#include <vector>

namespace kt {

struct raw_image {
    std::uint32_t type;
    std::uint32_t off;
    std::uint32_t len;
};

struct raw_file {
    std::string name; // stored as given, up to the field's width, without a terminating zero
    std::uint32_t off;
    std::uint32_t len;
};

class partition_builder {
  public:
    // A superblock with its magic and version 1, and nothing else.
    explicit partition_builder(std::size_t size = bootfs::data_space_start) : bytes_(size, '\0') {
        put(0, std::string(bootfs::sb_magic.data(), bootfs::sb_magic.size()));
        // The explicit length matters: the literal starts with a zero byte and would otherwise
        // give an empty string.
        put(8, std::string("\0\0\0\1", 4));
    }

    // Reads the superblock back and changes one field, so magic and version survive. The partition
    // must still hold a full superblock here.
    partition_builder& device_id(const std::string& raw) {
        bootfs::bootfs_sb sb = record<bootfs::bootfs_sb>(0);
        std::memset(sb.device_id, 0, sizeof sb.device_id);
        std::memcpy(sb.device_id, raw.data(), std::min(raw.size(), sizeof sb.device_id));
        return store(0, sb);
    }

    // Fills the slot's whole block, replacing an earlier conf() or files() there. The images must
    // fit c.images.
    partition_builder& conf(int slot, const std::string& name, const std::string& args,
                            const std::vector<raw_image>& images) {
        bootfs::bootfs_conf c{};
        c.magic = bootfs::conf_magic;
        std::memcpy(c.name, name.data(), std::min(name.size(), sizeof c.name));
        std::memcpy(c.boot_args, args.data(), std::min(args.size(), sizeof c.boot_args));
        for (std::size_t i = 0; i < images.size(); ++i)
            c.images[i] = bootfs::bootfs_image{bootfs::ubig32_t{images[i].type},
                                               bootfs::ubig32_t{images[i].off},
                                               bootfs::ubig32_t{images[i].len}};
        return store(position(slot), c);
    }

    // Shares block positions with conf(), so the later call for a slot wins. The entries must fit
    // b.files.
    partition_builder& files(int slot, const std::vector<raw_file>& entries) {
        bootfs::bootfs_files b{};
        b.magic = bootfs::files_magic;
        for (std::size_t i = 0; i < entries.size(); ++i) {
            bootfs::bootfs_file& f = b.files[i];
            std::memcpy(f.name, entries[i].name.data(),
                        std::min(entries[i].name.size(), sizeof f.name));
            f.data_off.write(entries[i].off);
            f.data_len.write(entries[i].len);
        }
        return store(position(slot), b);
    }

    // Grows the partition with zeros when needed: 100000 bytes at 67584 make it 167584 long.
    partition_builder& put(std::uint64_t offset, const std::string& content) {
        if (bytes_.size() < offset + content.size()) bytes_.resize(offset + content.size(), '\0');
        bytes_.replace(offset, content.size(), content);
        return *this;
    }

    // Call it last, since a later put() past the cut grows the partition again.
    partition_builder& truncate(std::size_t size) {
        bytes_.resize(size);
        return *this;
    }

    void write(const fs::path& path) const { write_file(path, bytes_); }

  private:
    static std::uint64_t position(int slot) {
        return bootfs::position_no::of_slot(slot).value().offset();
    }
    template <typename R> R record(std::uint64_t offset) const {
        R r;
        std::memcpy(&r, bytes_.data() + offset, sizeof r);
        return r;
    }
    // Copies the object's memory as it stands, so R must be trivially copyable and laid out as on
    // disk.
    template <typename R> partition_builder& store(std::uint64_t offset, const R& r) {
        return put(offset, std::string(reinterpret_cast<const char*>(&r), sizeof r));
    }

    std::string bytes_;
};

} // namespace kt
