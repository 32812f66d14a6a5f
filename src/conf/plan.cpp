/*
 * Turns the model into a complete plan in memory, without touching the target. Each source is
 * surveyed for its size and first bytes, the resulting lengths are placed in the data space, and
 * only then are the blocks encoded, since their entries record the final offsets. The planned
 * payloads point into the model's data list, so the model must outlive the plan.
 */
#include "plan.h"

#include "bootfs/data_space.h"
#include "bootfs/encode.h"
#include "cli/fail.h"
#include "io_checked.h"
#include "os/io.h"

#include <sys/stat.h>

namespace conf {

namespace {

struct source_survey {
    std::uint64_t file_size; // as fstat gives it
    std::uint64_t length;    // of its content
    bootfs::payload_content header;
};

// A file of the kernel's own (/proc, /sys) reads as size 0 yet has content: it is measured by
// reading it to its end, which stops at the data space's limit.
std::uint64_t measured_length(int fd) {
    // Static, so 64 KiB stay off the stack; calls share it and must not overlap.
    static std::array<char, 1 << 16> buffer;
    std::uint64_t length = 0;
    for (;;) {
        os::read_result r = os::read_full(fd, buffer.data(), buffer.size(), length);
        if (r.error != 0) fail_writing(r.error);
        length += r.done;
        // A short read marks the end: 70000 bytes come as 65536 and then 4464. Past the limit the
        // result is only a lower bound of the real size.
        if (r.done < buffer.size() || length > bootfs::max_payload_length) return length;
    }
}

source_survey survey(const data& d) {
    struct stat st;
    if (fstat(d.fd, &st) != 0) fail_writing(errno);
    auto file_size = static_cast<std::uint64_t>(st.st_size);
    std::array<std::uint8_t, bootfs::header_size> first;
    os::read_result r = os::read_full(d.fd, first.data(), first.size(), 0);
    if (r.error != 0) fail_writing(r.error);
    // Size 0 alone does not prove a file empty; only one that also yields no bytes keeps length 0.
    std::uint64_t length = file_size == 0 && r.done != 0 ? measured_length(d.fd) : file_size;
    return {file_size, length, bootfs::recognise(std::span(first.data(), r.done))};
}

struct placed_payloads {
    std::vector<planned_payload> payloads;
    std::uint64_t end;
};

placed_payloads plan_payloads(const model& m) {
    std::vector<planned_payload> payloads;
    std::vector<std::uint64_t> lengths;
    for (const data& d : m.data_list) {
        source_survey s = survey(d);
        // A file that grew between its size and its first bytes is caught when it is copied.
        std::uint64_t skipped =
            s.header.kind == bootfs::content_kind::uimage ? bootfs::header_size : 0;
        // With a 64-byte header, a uImage of 1000 bytes stores 936. The comparison keeps the
        // unsigned subtraction from wrapping when the recorded size is smaller than the header.
        std::uint64_t length = s.length > skipped ? s.length - skipped : 0;
        payloads.push_back({&d, s.file_size, skipped, s.header, 0, length});
        lengths.push_back(payloads.back().length);
    }
    bootfs::placement_failure failure;
    // lengths and payloads share their indexes, so the failing index names the source and each
    // offset goes back to its own payload. Until then the offsets are 0.
    auto placed = bootfs::place_payloads(lengths, {}, &failure);
    if (!placed)
        cli::fail("ERROR: data space exceeds 4 GiB at '%s'\n",
                  payloads[failure.payload].source->path.c_str());
    for (std::size_t i = 0; i < payloads.size(); ++i)
        payloads[i].offset = placed->offsets[i];
    return {std::move(payloads), placed->end};
}

// The casts keep only the low 32 bits, so offset and length must already be placed and below 4
// GiB.
bootfs::payload_ref ref(const planned_payload& p) {
    return {static_cast<std::uint32_t>(p.offset), static_cast<std::uint32_t>(p.length)};
}

bootfs::block_bytes conf_block(const plan& p, const bconf& c) {
    std::vector<bootfs::image_entry> entries;
    for (const bconf_image& image : c.images) {
        bootfs::image_entry e;
        // Taken before the push, so the numbers run from 1 in the order of the images.
        e.entry = static_cast<int>(entries.size()) + 1;
        e.type = image.type;
        e.payload = ref(p.of(*image.payload));
        entries.push_back(e);
    }
    return bootfs::to_block(bootfs::encode_conf(c.name, c.bootargs, entries));
}

bootfs::block_bytes files_block(const plan& p, const model& m,
                                const bootfs::position_plan& position) {
    std::vector<bootfs::file_entry> entries;
    for (std::size_t j = 0; j < position.n_files; ++j) {
        // A position lists a consecutive run of the model's files: with first_file 10 and n_files
        // 3 it takes files 10 to 12, numbered 1 to 3.
        const file& f = m.files[position.first_file + j];
        entries.push_back({static_cast<int>(j) + 1, f.name, ref(p.of(*f.payload))});
    }
    return bootfs::to_block(bootfs::encode_files(entries));
}

} // namespace

plan plan_partition(const model& m) {
    placed_payloads placed = plan_payloads(m);
    plan p{std::move(placed.payloads), {}, {}, placed.end};
    std::array<bool, bootfs::n_positions> used{};
    for (std::size_t i = 0; i < used.size(); ++i)
        used[i] = m.confs[i].used != 0;
    p.positions = bootfs::assign_positions(used, m.files.size());

    p.blocks[0] = bootfs::to_block(bootfs::encode_superblock(m.device_id.value_or("")));
    for (std::size_t i = 0; i < used.size(); ++i) {
        const bootfs::position_plan& position = p.positions.positions[i];
        // Block 0 holds the superblock, so position i lies in block i + 1. A position with neither
        // use keeps its initial block.
        bootfs::block_bytes& block = p.blocks[i + 1];
        if (position.use == bootfs::position_use::configuration)
            block = conf_block(p, m.confs[i]);
        else if (position.use == bootfs::position_use::file_list)
            block = files_block(p, m, position);
    }
    return p;
}

} // namespace conf
