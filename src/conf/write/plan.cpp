/*
 * Turns the surveyed payloads into a finished plan: offsets first, then the use of each block
 * position, then the encoded blocks. The order matters, because the entries in the blocks carry
 * the offsets that placement gave. Encoding reads everything from the plan and the model, so it
 * can be repeated on a plan whose payloads were changed. A payload that placement refuses and one
 * that an entry cannot hold end in the same error, which names its path.
 */
#include "write/plan.h"

#include "bootfs/data_space.h"
#include "bootfs/encode.h"

namespace conf {

namespace {

struct placed_payloads {
    std::vector<planned_payload> payloads;
    std::uint64_t end;
};

// Placement sees only the lengths, so results are matched by index: offsets[i] belongs to
// payloads[i]. The payloads must keep their order, since plan::of finds one by its source's index.
cli::result<placed_payloads> place(std::vector<planned_payload> payloads) {
    std::vector<std::uint64_t> lengths;
    for (const planned_payload& p : payloads)
        lengths.push_back(p.length);
    bootfs::placement_failure failure;
    auto placed = bootfs::place_payloads(lengths, {}, &failure);
    if (!placed) return data_space_limit_error(payloads[failure.payload]);
    for (std::size_t i = 0; i < payloads.size(); ++i)
        payloads[i].offset = placed->offsets[i];
    return placed_payloads{std::move(payloads), placed->end};
}

// The block of a record, which placement keeps within an entry's fields; a payload it let past
// them is refused as one past the data space's limit would be.
template <typename Record>
cli::result<bootfs::block_bytes> encoded_block(const std::optional<Record>& record,
                                               const std::vector<const planned_payload*>& named) {
    if (record) return bootfs::to_block(*record);
    // The record as a whole failed to encode; the first payload whose range has no stored form is
    // the one to name.
    for (const planned_payload* p : named)
        if (!bootfs::to_stored(p->range())) return data_space_limit_error(*p);
    // Reached when each range fits by itself; named must hold at least one payload here.
    return data_space_limit_error(*named.front());
}

cli::result<bootfs::block_bytes> conf_block(const plan& p, const conf_slot& c) {
    std::vector<bootfs::image_entry> entries;
    std::vector<const planned_payload*> named;
    for (const slot_image& image : c.images) {
        named.push_back(&p.of(*image.payload));
        bootfs::image_entry e;
        // Entries are numbered from 1 in the order of the slot's images: the first is made while
        // entries is empty, so 0 + 1.
        e.entry = static_cast<int>(entries.size()) + 1;
        e.type = image.type;
        e.payload = named.back()->range();
        entries.push_back(e);
    }
    return encoded_block(bootfs::encode_conf(c.name, c.bootargs, entries), named);
}

cli::result<bootfs::block_bytes> files_block(const plan& p, const model& m,
                                             const bootfs::position_plan& position) {
    std::vector<bootfs::file_entry> entries;
    std::vector<const planned_payload*> named;
    for (std::size_t j = 0; j < position.n_files; ++j) {
        // A position lists a run of the model's files: with first_file 5 and n_files 3 it takes
        // files 5, 6 and 7 as entries 1, 2 and 3.
        const listed_file& f = m.files[position.first_file + j];
        named.push_back(&p.of(*f.payload));
        entries.push_back({static_cast<int>(j) + 1, f.name, named.back()->range()});
    }
    return encoded_block(bootfs::encode_files(entries), named);
}

} // namespace

// Only which slots are used and how many files there are decide this, so it needs no offsets.
bootfs::positions_plan plan_positions(const model& m) {
    std::array<bool, bootfs::n_positions> used{};
    for (std::size_t i = 0; i < used.size(); ++i)
        used[i] = m.confs[i].used;
    return bootfs::assign_positions(used, m.files.size());
}

cli::result<> encode_blocks(const model& m, plan& p) {
    // Positions without a use are skipped below, so a repeated encoding would keep their former
    // blocks without this reset.
    p.blocks = {};
    p.blocks[0] = bootfs::to_block(bootfs::encode_superblock(m.device_id.value_or("")));
    for (bootfs::position_no no : bootfs::all_positions()) {
        const bootfs::position_plan& position = p.positions.positions[no.index()];
        if (position.use == bootfs::position_use::empty) continue;
        const auto block = position.use == bootfs::position_use::configuration
                               ? conf_block(p, m.confs[no.index()])
                               : files_block(p, m, position);
        if (!block) return block.error();
        bootfs::block_of(p.blocks, no) = *block;
    }
    return {};
}

cli::result<plan> plan_partition(const model& m, std::vector<planned_payload> payloads) {
    auto placed = place(std::move(payloads));
    if (!placed) return std::move(placed).error();
    // The blocks start out empty and are filled by encode_blocks, which needs the payloads and
    // positions already in place. If that fails, the plan is dropped and only the error returned.
    plan p{std::move(placed->payloads), plan_positions(m), {}, placed->end};
    if (auto encoded = encode_blocks(m, p); !encoded) return std::move(encoded).error();
    return p;
}

cli::error data_space_limit_error(const planned_payload& p) {
    return cli::failure("ERROR: data space exceeds 4 GiB at '%s'\n", shown(p.source->path).c_str());
}

} // namespace conf
