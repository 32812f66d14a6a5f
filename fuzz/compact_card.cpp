/*
 * Turns fuzz input into a partition image and an image back into input that expands to it byte for
 * byte. Expansion reads the bytes once, front to back: size, flags and superblock first, then
 * records until the input runs out, each clipped to the partition and written over earlier ones.
 * Compaction writes the fields it recognises, expands them with the same code, and appends the
 * bytes that still differ as ranges. Both directions must therefore agree on every field's order
 * and width, and a final expansion checks that they do.
 */
#include "compact_card.h"

#include "bootfs/layout.h"
#include "bootfs/position_no.h"
#include "sandbox.h"

#include <algorithm>
#include <cstring>

namespace fuzz {

namespace {

// The values are the kind numbers stored in a record's head, so reordering them changes what
// existing inputs mean.
enum record_kind { configuration, file_list, bytes, source };

// A cursor over the input that never fails: whatever is missing reads as zeros, so a mutation that
// cuts the input short still gives a partition.
class reader {
  public:
    explicit reader(std::span<const std::uint8_t> input) : input_(input) {}
    bool done() const { return at_ >= input_.size(); }
    // Takes size bytes, the highest first: 01 02 read as two bytes gives 1, then 1 << 8 | 2 = 258.
    // At the end of the input zeros are shifted in and the cursor stays put.
    std::uint32_t number(int size) {
        std::uint32_t v = 0;
        for (int i = 0; i < size; ++i)
            v = v << 8 | (at_ < input_.size() ? input_[at_++] : 0);
        return v;
    }
    // Returns n bytes however few remain, the rest being zeros: asked for 10 with 4 left, it gives
    // those 4 and 6 zeros.
    std::string text(std::size_t n) {
        std::string out(n, '\0');
        // The inner min keeps the subtraction from wrapping once the cursor is beyond the end,
        // where the addition below can leave it.
        const std::size_t there = std::min(n, input_.size() - std::min(at_, input_.size()));
        if (there > 0) std::memcpy(out.data(), input_.data() + at_, there);
        at_ += n;
        return out;
    }

  private:
    std::span<const std::uint8_t> input_;
    std::size_t at_ = 0;
};

// The counterpart of reader: a number or text written here reads back the same when the same
// widths are used.
class writer {
  public:
    // Writes the low size bytes of v, highest first, so 258 in two bytes becomes 01 02. Higher
    // bytes are dropped, so the caller picks a size that holds the value.
    void number(std::uint32_t v, int size) {
        for (int i = size; i-- > 0;)
            out_ += static_cast<char>(v >> (8 * i));
    }
    void text(std::string_view s, int length_size) {
        number(static_cast<std::uint32_t>(s.size()), length_size);
        out_ += s;
    }
    const std::string& out() const { return out_; }

  private:
    std::string out_;
};

// Clips to the partition instead of growing it: 10 bytes at offset 95 of a 100-byte partition
// write only the first 5, and an offset at or past the end writes nothing.
void put(std::string& partition, std::uint64_t offset, std::string_view data) {
    if (offset >= partition.size()) return;
    std::size_t n = std::min<std::size_t>(data.size(), partition.size() - offset);
    partition.replace(offset, n, data.substr(0, n));
}

// Writes the record's full size, unused fields included, so a later record for the same slot also
// clears what the earlier one left there.
template <typename Record>
void put_record(std::string& partition, std::uint64_t offset, const Record& r) {
    put(partition, offset, {reinterpret_cast<const char*>(&r), sizeof r});
}

// Reads a block as a record, with zeros for whatever lies past the partition's end, so callers
// need not check the offset or a block that is cut short.
template <typename Record> Record record_at(std::string_view partition, std::uint64_t offset) {
    bootfs::block_bytes b{};
    if (offset < partition.size()) {
        const auto at = static_cast<std::size_t>(offset);
        std::memcpy(b.data(), partition.data() + at,
                    std::min(bootfs::block_size, partition.size() - at));
    }
    return bootfs::record_from<Record>(b);
}

// Adds no ending zero and clears nothing behind the text: the field must be zeroed beforehand, and
// a text as long as the field fills it completely.
void copy_text(char* field, std::size_t field_size, const std::string& text) {
    std::memcpy(field, text.data(), std::min(text.size(), field_size));
}

// Reads the fields in the order compact_card writes them. Lengths are taken modulo the field size
// plus one, so a text can fill its field but not overrun it.
bootfs::bootfs_conf read_configuration(reader& in) {
    bootfs::bootfs_conf c{};
    c.magic = bootfs::conf_magic;
    copy_text(c.name, sizeof c.name, in.text(in.number(1) % (sizeof c.name + 1)));
    copy_text(c.boot_args, sizeof c.boot_args, in.text(in.number(2) % (sizeof c.boot_args + 1)));
    // The count may be anything from 0 to conf_images, while the entry number stays below
    // conf_images. Entries may come in any order or repeat; the last one wins.
    for (std::uint32_t n = in.number(1) % (bootfs::conf_images + 1); n > 0; --n) {
        bootfs::bootfs_image& i = c.images[in.number(1) % bootfs::conf_images];
        i.type.write(in.number(4));
        i.data_off.write(in.number(4));
        i.data_len.write(in.number(4));
    }
    return c;
}

bootfs::bootfs_files read_file_list(reader& in) {
    bootfs::bootfs_files b{};
    b.magic = bootfs::files_magic;
    for (std::uint32_t n = in.number(1) % (bootfs::files_per_block + 1); n > 0; --n) {
        bootfs::bootfs_file& f = b.files[in.number(1) % bootfs::files_per_block];
        // An entry can be given twice, and a shorter second name would keep the tail of the first:
        // "fit" over "Image" would read "fitge".
        std::memset(f.name, 0, sizeof f.name);
        copy_text(f.name, sizeof f.name, in.text(in.number(1) % (sizeof f.name + 1)));
        f.data_off.write(in.number(4));
        f.data_len.write(in.number(4));
    }
    return b;
}

// A field without a zero byte counts as full, since find then returns its end.
std::size_t field_length(const char* field, std::size_t size) {
    return static_cast<std::size_t>(std::find(field, field + size, '\0') - field);
}

// The view points into the record, which has to outlive it.
std::string_view field(const char* field, std::size_t size) {
    return {field, field_length(field, size)};
}

} // namespace

std::string expand_card(std::span<const std::uint8_t> input,
                        const std::vector<std::string>& sources) {
    reader in(input);
    // A size of max_card_size is kept as it is; one more wraps round to 0.
    std::string partition(in.number(3) % (max_card_size + 1), '\0');
    const std::uint32_t flags = in.number(1);
    bootfs::bootfs_sb sb{};
    sb.magic = bootfs::sb_magic;
    // Each flag that is clear leaves a valid value in place, so most of the input can go to the
    // records even when the header bytes are few.
    if (flags & 1)
        for (char& c : sb.magic)
            c = static_cast<char>(in.number(1));
    sb.version.write(flags & 2 ? in.number(4) : bootfs::format_version);
    sb.default_conf.write(flags & 4 ? in.number(4) : 0);
    copy_text(sb.device_id, sizeof sb.device_id, in.text(in.number(1) % (sizeof sb.device_id + 1)));
    put_record(partition, 0, sb);
    // Every pass consumes at least the head byte, so the loop ends with the input.
    while (!in.done()) {
        const std::uint32_t head = in.number(1);
        // The optional is dereferenced unchecked because the remainder lies between 0 and
        // n_positions - 1.
        const bootfs::position_no at =
            *bootfs::position_no::of_slot(static_cast<int>(head % bootfs::n_positions));
        // The top bit is ignored, so the mask leaves just the four cases: 0x20 and 0xa0 both give
        // 1, a file list.
        switch (head >> 5 & 3) {
        case configuration:
            put_record(partition, at.offset(), read_configuration(in));
            break;
        case file_list:
            put_record(partition, at.offset(), read_file_list(in));
            break;
        case bytes: {
            const std::uint32_t offset = in.number(4);
            put(partition, offset, in.text(in.number(1)));
            break;
        }
        case source: {
            const std::uint32_t offset = in.number(4);
            // The source number is read even when there are no sources, so that the next record
            // starts at the same byte either way.
            const std::uint32_t n = in.number(1);
            if (!sources.empty()) put(partition, offset, sources[n % sources.size()]);
            break;
        }
        }
    }
    return partition;
}

// The partition may be shorter than its blocks or even empty, as record_at fills in zeros and
// expansion clips the same records again.
std::string compact_card(std::string_view partition) {
    if (partition.size() > max_card_size) violated("a partition too large for the compact form");
    writer out;
    out.number(static_cast<std::uint32_t>(partition.size()), 3);
    const auto sb = record_at<bootfs::bootfs_sb>(partition, 0);
    const bool other_magic = sb.magic != bootfs::sb_magic;
    const bool other_version = sb.version.read() != bootfs::format_version;
    const bool default_conf = sb.default_conf.read() != 0;
    out.number((other_magic ? 1 : 0) | (other_version ? 2 : 0) | (default_conf ? 4 : 0), 1);
    if (other_magic)
        for (char c : sb.magic)
            out.number(static_cast<unsigned char>(c), 1);
    if (other_version) out.number(sb.version.read(), 4);
    if (default_conf) out.number(sb.default_conf.read(), 4);
    out.text(field(sb.device_id, sizeof sb.device_id), 1);
    for (bootfs::position_no at : bootfs::all_positions()) {
        const auto c = record_at<bootfs::bootfs_conf>(partition, at.offset());
        if (c.magic == bootfs::conf_magic) {
            out.number(static_cast<std::uint32_t>(configuration << 5 | at.slot()), 1);
            out.text(field(c.name, sizeof c.name), 1);
            out.text(field(c.boot_args, sizeof c.boot_args), 2);
            // All image entries are written, empty ones too. The count survives the reader's
            // modulo, which is one larger than conf_images.
            out.number(bootfs::conf_images, 1);
            for (int i = 0; i < bootfs::conf_images; ++i) {
                out.number(static_cast<std::uint32_t>(i), 1);
                out.number(c.images[i].type.read(), 4);
                out.number(c.images[i].data_off.read(), 4);
                out.number(c.images[i].data_len.read(), 4);
            }
        }
        const auto f = record_at<bootfs::bootfs_files>(partition, at.offset());
        if (f.magic == bootfs::files_magic) {
            // The count goes out before the entries, so this test and the one that skips entries
            // below must stay the same, or the reader would lose its place.
            int used = 0;
            for (const bootfs::bootfs_file& e : f.files)
                used += e.name[0] != '\0' || e.data_off.read() != 0 || e.data_len.read() != 0;
            out.number(static_cast<std::uint32_t>(file_list << 5 | at.slot()), 1);
            out.number(static_cast<std::uint32_t>(used), 1);
            for (int i = 0; i < bootfs::files_per_block; ++i) {
                const bootfs::bootfs_file& e = f.files[i];
                if (e.name[0] == '\0' && e.data_off.read() == 0 && e.data_len.read() == 0) continue;
                out.number(static_cast<std::uint32_t>(i), 1);
                out.text(field(e.name, sizeof e.name), 1);
                out.number(e.data_off.read(), 4);
                out.number(e.data_len.read(), 4);
            }
        }
    }
    // Whatever the fields do not carry (texts after their ending zero, reserved bytes, other
    // blocks, the payloads) follows as byte ranges.
    const auto* head = reinterpret_cast<const std::uint8_t*>(out.out().data());
    // No source record was written, so the list of sources can be empty. The result has the
    // partition's own size, which lets the loop below index both alike.
    const std::string fields = expand_card({head, out.out().size()}, {});
    writer ranges = out;
    for (std::size_t at = 0; at < partition.size();) {
        if (fields[at] == partition[at]) {
            ++at;
            continue;
        }
        // Takes up to 255 bytes, the most a one-byte length can hold, then drops the equal bytes
        // at the end. If only offsets 10 and 12 differ, the range is 3 bytes from 10. The byte at
        // the start differs, so n never falls below 1.
        std::size_t n = std::min<std::size_t>(255, partition.size() - at);
        while (fields[at + n - 1] == partition[at + n - 1])
            --n;
        ranges.number(bytes << 5, 1);
        ranges.number(static_cast<std::uint32_t>(at), 4);
        ranges.text(partition.substr(at, n), 1);
        at += n;
    }
    const auto* all = reinterpret_cast<const std::uint8_t*>(ranges.out().data());
    if (expand_card({all, ranges.out().size()}, {}) != partition)
        violated("the compact form of a partition expands to another");
    return ranges.out();
}

} // namespace fuzz
