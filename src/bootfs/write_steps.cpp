#include "bootfs/write_steps.h"

#include <algorithm>

namespace bootfs {

namespace {

bool all_zero(const std::uint8_t* bytes, std::size_t n) {
    return std::all_of(bytes, bytes + n, [](std::uint8_t b) { return b == 0; });
}

template <typename Step> class step_list {
  public:
    void bytes(write_of of, std::uint64_t offset, const std::uint8_t* data, std::size_t n) {
        steps_.push_back(bytes_write{offset, std::vector<std::uint8_t>(data, data + n), of});
    }
    void zeros(write_of of, std::uint64_t offset, std::size_t n) {
        steps_.push_back(bytes_write{offset, std::vector<std::uint8_t>(n, 0), of});
    }
    void barrier(bool commit = false) { steps_.push_back(bootfs::barrier{commit}); }
    void add(Step s) { steps_.push_back(std::move(s)); }
    void add(std::vector<metadata_step> more) {
        for (metadata_step& m : more)
            std::visit([this](auto& step) { steps_.push_back(std::move(step)); }, m);
    }
    std::vector<Step> take() { return std::move(steps_); }

  private:
    std::vector<Step> steps_;
};

using metadata_list = step_list<metadata_step>;
using write_list = step_list<write_step>;

// The first step of a whole switch, and all of a put-back that unmarks a position: a cut after
// it leaves the position unmarked, which a boot loader passes over.
void clear_magic(metadata_list& s, position_no no, const block_bytes& from) {
    if (all_zero(from.data(), magic_size)) return;
    s.zeros(no, no.offset(), magic_size);
    s.barrier();
}

// Under the device model any cut leaves the position old, new, or (only where its content
// changes across sectors) without its magic.
void switch_position(metadata_list& s, position_no no, const block_bytes& from,
                     const block_bytes& to, switch_kind how) {
    const std::uint64_t at = no.offset();
    if (how != switch_kind::whole) {
        // Each sector, whichever of its two contents it holds, names bytes equal to the old
        // version's or the new one's.
        for (std::size_t sector : differing_sectors(from, to))
            s.bytes(no, at + sector * sector_size, to.data() + sector * sector_size, sector_size);
        s.barrier();
        return;
    }
    clear_magic(s, no, from);
    if (all_zero(to.data(), to.size())) {
        s.zeros(no, at, block_size);
        s.barrier();
        return;
    }
    block_bytes unmarked = to;
    std::fill(unmarked.begin(), unmarked.begin() + magic_size, 0);
    s.bytes(no, at, unmarked.data(), unmarked.size());
    s.barrier();
    s.bytes(no, at, to.data(), magic_size);
    s.barrier();
}

// The parts of the range that none of held covers, in order.
std::vector<payload_range> outside(const payload_range& r, std::span<const payload_range> held) {
    if (r.empty()) return {};
    std::vector<payload_range> sorted(held.begin(), held.end());
    std::sort(sorted.begin(), sorted.end(),
              [](const payload_range& a, const payload_range& b) { return a.offset < b.offset; });
    std::vector<payload_range> parts;
    std::uint64_t start = r.offset;
    for (const payload_range& h : sorted) {
        if (h.end() <= start || h.offset >= r.end()) continue;
        if (h.offset > start) parts.push_back(range_between(start, h.offset));
        start = std::max(start, h.end());
        if (start >= r.end()) return parts;
    }
    parts.push_back(range_between(start, r.end()));
    return parts;
}

} // namespace

std::vector<metadata_step> switch_steps(position_no no, const block_bytes& from,
                                        const block_bytes& to, switch_kind how) {
    metadata_list s;
    switch_position(s, no, from, to, how);
    return s.take();
}

std::vector<block_bytes> switch_stages(position_no no, const block_bytes& from,
                                       const block_bytes& to, switch_kind how) {
    std::vector<block_bytes> stages;
    block_bytes block = from;
    for (const metadata_step& step : switch_steps(no, from, to, how)) {
        if (const auto* w = std::get_if<bytes_write>(&step))
            std::copy(w->bytes.begin(), w->bytes.end(),
                      block.begin() + static_cast<std::ptrdiff_t>(w->offset - no.offset()));
        else
            stages.push_back(block);
    }
    return stages;
}

void add_wipe_steps(std::vector<write_step>& steps, std::span<const payload_range> magics,
                    std::span<const payload_range> held) {
    std::vector<payload_range> wipe;
    for (const payload_range& m : magics)
        for (const payload_range& part : outside(m, held))
            if (std::find(wipe.begin(), wipe.end(), part) == wipe.end()) wipe.push_back(part);
    if (wipe.empty()) return;
    write_list s;
    barrier* last = steps.empty() ? nullptr : std::get_if<barrier>(&steps.back());
    const bool full = last && last->commit;
    // A full write's last barrier becomes the superblock's own, and the commit's comes after
    // the zeros.
    if (full) last->commit = false;
    for (const payload_range& r : wipe)
        s.zeros(write_part::wiped, r.offset, static_cast<std::size_t>(r.length));
    s.barrier(full);
    for (write_step& w : s.take())
        steps.push_back(std::move(w));
}

std::vector<metadata_step> put_back_steps(const update_plan& u, std::span<const position_no> wrong,
                                          std::span<const payload_range> bad,
                                          std::vector<put_back>* told) {
    metadata_list s;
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
        const block_bytes& now = block_of(u.blocks, no);
        if (intact)
            switch_position(s, no, now, *old, switch_kind::whole);
        else
            clear_magic(s, no, now);
        if (told) told->push_back({no, intact});
    }
    return s.take();
}

std::vector<write_step> full_write_steps(const metadata& blocks,
                                         std::span<const payload_write> payloads,
                                         std::uint64_t end) {
    write_list s;
    // The superblock's magic goes first, alone: were it to outlast the positions' zeros, a
    // position cut part way would stand marked under a marked superblock.
    s.zeros(write_part::cleared, 0, block_size);
    s.barrier();
    s.zeros(write_part::cleared, block_size, n_positions * block_size);
    for (const payload_write& w : payloads)
        s.add(w);
    s.add(image_length{end});
    std::vector<std::uint8_t> positions;
    positions.reserve(n_positions * block_size);
    for (position_no no : all_positions())
        positions.insert(positions.end(), block_of(blocks, no).begin(), block_of(blocks, no).end());
    s.bytes(write_part::positions, block_size, positions.data(), positions.size());
    s.barrier();
    s.bytes(write_part::superblock, 0, blocks[0].data(), block_size);
    s.barrier(true);
    return s.take();
}

std::vector<write_step> update_steps(const update_plan& u, const block_bytes& old_superblock,
                                     std::span<const payload_write> copies,
                                     std::uint64_t grown_to) {
    write_list s;
    if (grown_to != 0) s.add(image_length{grown_to});
    std::size_t copied = 0;
    std::vector<card_copy> unchecked; // card copies since the last barrier
    for (const update_action& a : u.actions) {
        switch (a.what) {
        case update_action::type::copy:
            s.add(copies[copied++]);
            break;
        case update_action::type::move:
            unchecked.push_back({*a.moved_from, a.offset, a.length});
            s.add(unchecked.back());
            break;
        case update_action::type::barrier:
            s.barrier(); // what was copied is durable before it is named
            // A card copy holds the only other copy of its bytes once its range is freed: what
            // storage holds of it is compared with the range it came from before any switch.
            for (const card_copy& c : unchecked)
                s.add(card_check{c});
            unchecked.clear();
            break;
        case update_action::type::switch_position:
            s.add(switch_steps(*a.position, a.from, a.to, a.how));
            break;
        }
    }
    if (old_superblock != u.blocks[0]) {
        s.bytes(write_part::superblock, 0, u.blocks[0].data(), block_size);
        s.barrier();
    }
    return s.take();
}

} // namespace bootfs
