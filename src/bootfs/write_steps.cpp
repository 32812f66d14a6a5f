#include "bootfs/write_steps.h"

#include <algorithm>

namespace bootfs {

namespace {

write_step make(step_kind kind, step_role role) {
    write_step s;
    s.kind = kind;
    s.role = role;
    return s;
}

class step_list {
  public:
    void bytes(step_role role, std::uint64_t offset, const std::uint8_t* data, std::size_t n,
               std::optional<position_no> position = std::nullopt) {
        write_step s = make(step_kind::bytes, role);
        s.position = position;
        s.offset = offset;
        s.bytes.assign(data, data + n);
        steps_.push_back(std::move(s));
    }
    void zeros(step_role role, std::uint64_t offset, std::size_t n,
               std::optional<position_no> position = std::nullopt) {
        write_step s = make(step_kind::bytes, role);
        s.position = position;
        s.offset = offset;
        s.bytes.assign(n, 0);
        steps_.push_back(std::move(s));
    }
    void payload(const payload_write& w, step_role role = step_role::payloads) {
        write_step s = make(step_kind::payload, role);
        s.payload = w.payload;
        s.offset = w.offset;
        s.source_offset = w.source_offset;
        s.length = w.length;
        steps_.push_back(std::move(s));
    }
    void card(step_kind kind, const update_action& a) {
        write_step s = make(kind, step_role::switched);
        s.offset = a.offset;
        s.source_offset = *a.moved_from;
        s.length = a.length;
        steps_.push_back(std::move(s));
    }
    void length(std::uint64_t image_length, step_role role = step_role::payloads) {
        write_step s = make(step_kind::length, role);
        s.offset = image_length;
        steps_.push_back(std::move(s));
    }
    void barrier(step_role role, std::optional<position_no> position = std::nullopt) {
        write_step s = make(step_kind::barrier, role);
        s.position = position;
        steps_.push_back(std::move(s));
    }
    std::vector<write_step> take() { return std::move(steps_); }

  private:
    std::vector<write_step> steps_;
};

bool all_zero(const std::uint8_t* bytes, std::size_t n) {
    return std::all_of(bytes, bytes + n, [](std::uint8_t b) { return b == 0; });
}

// Under the device model any cut leaves the position old, new, or (only where its content
// changes across sectors) without its magic.
void switch_position(step_list& s, const update_action& a) {
    // The action must carry a position: it is dereferenced without a check.
    const std::uint64_t at = a.position->offset();
    const step_role role = step_role::switched;
    const block_bytes& old_block = a.from;
    const block_bytes& new_block = a.to;
    if (a.how != switch_kind::whole) {
        // Each sector, whichever of its two contents it holds, names bytes equal to the old
        // version's or the new one's.
        for (std::size_t sector : differing_sectors(old_block, new_block))
            s.bytes(role, at + sector * sector_size, new_block.data() + sector * sector_size,
                    sector_size, a.position);
        // One barrier covers all the sectors, so a cut can leave any mix of old and new ones. A
        // switch for which such a mix is not acceptable must come as switch_kind::whole.
        s.barrier(role, a.position);
        return;
    }
    // The old magic has to be durably gone before the body changes, or a cut could leave a marked
    // block with mixed contents. A block whose magic is already zero needs neither the step nor
    // its barrier.
    if (!all_zero(old_block.data(), magic_size)) {
        s.zeros(role, at, magic_size, a.position);
        s.barrier(role, a.position);
    }
    if (all_zero(new_block.data(), new_block.size())) {
        s.zeros(role, at, block_size, a.position);
        s.barrier(role, a.position);
        return;
    }
    // The body goes out with its magic still zero, and the magic follows alone after a barrier, so
    // the mark never becomes durable ahead of the bytes it vouches for.
    block_bytes unmarked = new_block;
    std::fill(unmarked.begin(), unmarked.begin() + magic_size, 0);
    s.bytes(role, at, unmarked.data(), unmarked.size(), a.position);
    s.barrier(role, a.position);
    s.bytes(role, at, new_block.data(), magic_size, a.position);
    s.barrier(role, a.position);
}

// The parts of the range that none of held covers, in order.
std::vector<payload_range> outside(const payload_range& r, std::span<const payload_range> held) {
    // Sweeps the held ranges by offset, with start as the first byte not yet accounted for. For r
    // from 0 to 100 and held ranges 20 to 30 and 50 to 120, it yields 0 to 20 and 30 to 50, then
    // returns early because start has reached 120.
    if (r.empty()) return {};
    std::vector<payload_range> sorted(held.begin(), held.end());
    std::sort(sorted.begin(), sorted.end(),
              [](const payload_range& a, const payload_range& b) { return a.offset < b.offset; });
    std::vector<payload_range> parts;
    std::uint64_t start = r.offset;
    for (const payload_range& h : sorted) {
        if (h.end() <= start || h.offset >= r.end()) continue;
        if (h.offset > start) parts.push_back(range_between(start, h.offset));
        // Held ranges may overlap or nest: after 10 to 50, a range 20 to 30 must not pull start
        // back.
        start = std::max(start, h.end());
        if (start >= r.end()) return parts;
    }
    parts.push_back(range_between(start, r.end()));
    return parts;
}

} // namespace

// Zeroes the parts of the magics that no held range covers. With nothing left to zero, the list
// stays as it was, its last role included.
void add_wipe_steps(std::vector<write_step>& steps, std::span<const payload_range> magics,
                    std::span<const payload_range> held) {
    std::vector<payload_range> wipe;
    // Only identical parts are dropped as duplicates; parts that merely overlap are both zeroed,
    // which does no harm.
    for (const payload_range& m : magics)
        for (const payload_range& part : outside(m, held))
            if (std::find(wipe.begin(), wipe.end(), part) == wipe.end()) wipe.push_back(part);
    if (wipe.empty()) return;
    step_list s;
    // A closing barrier with the committed role is how full_write_steps ends its list;
    // update_steps ends with other roles, so its wipes get a barrier of their own role.
    const bool full = !steps.empty() && steps.back().kind == step_kind::barrier &&
                      steps.back().role == step_role::committed;
    // A full write's last barrier becomes the superblock's own, and the commit's comes after
    // the zeros.
    if (full) steps.back().role = step_role::superblock;
    for (const payload_range& r : wipe)
        s.zeros(step_role::wiped, r.offset, static_cast<std::size_t>(r.length));
    s.barrier(full ? step_role::committed : step_role::wiped);
    for (write_step& w : s.take())
        steps.push_back(std::move(w));
}

std::vector<write_step> put_back_steps(const update_plan& u, std::span<const position_no> wrong,
                                       std::span<const payload_range> bad,
                                       std::vector<put_back>* told) {
    step_list s;
    for (position_no no : wrong) {
        const std::optional<block_bytes>& old = u.put_back[no.index()];
        bool intact = old.has_value();
        if (old) {
            const position was = decode_position(no, *old);
            auto reads_back = [&](const payload_range& r) {
                return std::find(bad.begin(), bad.end(), r) == bad.end();
            };
            for (const image_entry& i : was.images)
                intact = intact && reads_back(i.payload);
            for (const file_entry& f : was.files)
                intact = intact && reads_back(f.payload);
        }
        update_action a;
        a.what = update_action::type::switch_position;
        a.position = no;
        a.from = block_of(u.blocks, no);
        a.to = intact ? *old : block_bytes{};
        if (intact) {
            switch_position(s, a);
        } else if (!all_zero(a.from.data(), magic_size)) {
            s.zeros(step_role::switched, no.offset(), magic_size, no);
            s.barrier(step_role::switched, no);
        }
        if (told) told->push_back({no, intact});
    }
    return s.take();
}

std::vector<write_step> full_write_steps(const metadata& blocks,
                                         std::span<const payload_write> payloads,
                                         std::uint64_t image_length) {
    step_list s;
    // The superblock's magic goes first, alone: were it to outlast the positions' zeros, a
    // position cut part way would stand marked under a marked superblock.
    s.zeros(step_role::cleared, 0, block_size);
    s.barrier(step_role::cleared);
    // No barrier follows these zeros: the one after the positions covers them together with the
    // payloads and the length, and the superblock is written only after that.
    s.zeros(step_role::cleared, block_size, n_positions * block_size);
    for (const payload_write& w : payloads)
        s.payload(w);
    s.length(image_length);
    std::vector<std::uint8_t> positions;
    // The blocks are joined in the order of all_positions, so that a single step writes them all
    // in one run right behind the superblock.
    positions.reserve(n_positions * block_size);
    for (position_no no : all_positions())
        positions.insert(positions.end(), block_of(blocks, no).begin(), block_of(blocks, no).end());
    s.bytes(step_role::positions, block_size, positions.data(), positions.size());
    s.barrier(step_role::positions);
    s.bytes(step_role::superblock, 0, blocks[0].data(), block_size);
    s.barrier(step_role::committed);
    return s.take();
}

std::vector<write_step> update_steps(const update_plan& u, const block_bytes& old_superblock,
                                     std::span<const payload_write> copies,
                                     std::uint64_t image_length) {
    step_list s;
    if (image_length != 0) s.length(image_length, step_role::switched);
    std::size_t copied = 0;
    std::vector<const update_action*> unchecked; // card copies since the last barrier
    for (const update_action& a : u.actions) {
        switch (a.what) {
        case update_action::type::copy:
            s.payload(copies[copied++], step_role::switched);
            break;
        case update_action::type::move:
            s.card(step_kind::card_copy, a);
            unchecked.push_back(&a);
            break;
        case update_action::type::barrier:
            s.barrier(step_role::payloads); // what was copied is durable before it is named
            // A card copy holds the only other copy of its bytes once its range is freed: what
            // storage holds of it is compared with the range it came from before any switch.
            for (const update_action* m : unchecked)
                s.card(step_kind::card_check, *m);
            unchecked.clear();
            break;
        case update_action::type::switch_position:
            switch_position(s, a);
            break;
        }
    }
    if (old_superblock != u.blocks[0]) {
        s.bytes(step_role::superblock, 0, u.blocks[0].data(), block_size);
        s.barrier(step_role::superblock);
    }
    return s.take();
}

} // namespace bootfs
