/*
 * Turns the layout of a full write into an update of the card. plan_card_update gives the library
 * the card's map and blocks, the new payloads and the entries that name them, and a callback that
 * compares sources with card ranges. The offsets, blocks and end it plans then replace those of
 * the full write. One numbering, the source index, ties payloads, entries and planned results
 * together.
 */
#include "update/card_update.h"

#include "bootfs/data_space.h"
#include "input/read_error.h"

#include <algorithm>
#include <optional>
#include <string>

namespace conf {

namespace {

// The payload each entry of each block position names, in entry order.
std::array<std::vector<std::size_t>, bootfs::n_positions> entries(const model& m, const plan& p) {
    // Indexed by position; a position of any other use keeps an empty vector. A file list covers a
    // run of m.files: first_file 4 and n_files 3 give files 4, 5 and 6.
    std::array<std::vector<std::size_t>, bootfs::n_positions> named;
    for (bootfs::position_no no : bootfs::all_positions()) {
        const std::size_t i = no.index();
        const bootfs::position_plan& position = p.positions.positions[i];
        if (position.use == bootfs::position_use::configuration)
            for (const slot_image& image : m.confs[i].images)
                named[i].push_back(image.payload->index);
        else if (position.use == bootfs::position_use::file_list)
            for (std::size_t j = 0; j < position.n_files; ++j)
                named[i].push_back(m.files[position.first_file + j].payload->index);
    }
    return named;
}

cli::error no_room(const target& t, std::uint64_t needed, std::uint64_t has) {
    return cli::no_fit(
        "ERROR: %s has no room to update in place: it needs a data space of %llu bytes and "
        "has %llu; write it whole without --update\n",
        t.name.c_str(), static_cast<unsigned long long>(needed),
        static_cast<unsigned long long>(has));
}

} // namespace

bool card_contents::holds(const planned_payload& p, const bootfs::payload_range& r) const {
    if (failure_) return false;
    os::comparison c =
        os::compare_with_source(card_, r.offset, p.source->fd.get(), p.skipped, p.length);
    // Where both reads fail, the device's error replaces the source's.
    if (c.source_error != 0) failure_ = read_error(shown(p.source->path), c.source_error);
    if (c.device_error != 0) failure_ = read_error(name_, c.device_error);
    return !failure_ && c.same == p.length;
}

cli::result<card_update> plan_card_update(const model& m, plan whole, const card& c,
                                          const card_contents& contents, const target& t) {
    std::vector<bootfs::layout_payload> payloads;
    for (const planned_payload& pp : whole.payloads)
        payloads.push_back({pp.offset, pp.length});
    const auto named = entries(m, whole);
    const bootfs::new_layout layout{whole.blocks, payloads, named};
    auto holds = [&](std::size_t k, const bootfs::payload_range& r) {
        return contents.holds(whole.payloads[k], r);
    };
    // A block device holds what it holds; an image file grows where its length gives no room.
    const bootfs::data_space space{std::max(c.size, bootfs::data_space_start), !t.block()};
    bootfs::update_failure failure;
    auto change = bootfs::plan_update(c.map, c.blocks, layout, holds, space, &failure);
    // Asked before the plan is looked at: after a failed read holds() answers false for
    // everything, so a plan or a lack of room may rest on false mismatches.
    if (contents.failure()) return *contents.failure();
    if (!change && failure.why == bootfs::update_failure::reason::beyond_4gib)
        return data_space_limit_error(whole.payloads[failure.payload]);
    if (!change)
        return no_room(t,
                       failure.least_end != 0 ? failure.least_end - bootfs::data_space_start
                                              : failure.bound.needed(),
                       space.end - bootfs::data_space_start);

    // Moved only here, since the callback and the error above still index whole.payloads.
    card_update u{std::move(whole), std::move(*change)};
    // Until this the layout has the full write's offsets, which the report and the read-back would
    // follow to the wrong places.
    for (planned_payload& pp : u.layout.payloads)
        pp.offset = u.change.payloads[pp.source->index].offset;
    u.layout.blocks = u.change.blocks;
    u.layout.end = u.change.end;
    return u;
}

} // namespace conf
