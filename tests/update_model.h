#pragma once

// Configurations as values, the layout a full write gives them, a card in memory, and a judge
// of what a boot loader would read on it: for the tests of the update's plan, run in process.

#include "bootfs/data_space.h"
#include "bootfs/encode.h"
#include "bootfs/in_place.h"
#include "bootfs/partition_map.h"
#include "bootfs/placement.h"
#include "bootfs/update_plan.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kt {

// A payload's bytes, by the number a configuration names it with.
using payload_store = std::map<int, std::string>;

struct model_slot {
    std::string name, boot_args;
    std::vector<std::pair<char, int>> images; // letter, payload
};

struct model_conf {
    std::string device_id;
    std::map<int, model_slot> slots;                // by slot, 0 to 31
    std::vector<std::pair<std::string, int>> files; // in byte order of their names
};

// The layout a full write gives a configuration, and what an update plans from.
struct model_layout {
    std::vector<int> ids; // each payload's number, in registration order
    std::vector<bootfs::layout_payload> payloads;
    bootfs::metadata blocks{};
    std::array<std::vector<std::size_t>, bootfs::n_positions> entries;
    std::uint64_t end = bootfs::data_space_start;

    bootfs::new_layout as_new() const { return {blocks, payloads, entries}; }
};

// at: where each payload lies, in registration order, in place of a full write's offsets.
inline model_layout full_layout(const model_conf& c, const payload_store& store,
                                const std::vector<std::uint64_t>* at = nullptr) {
    model_layout l;
    std::map<int, std::size_t> index;
    auto add = [&](int id) {
        auto [it, added] = index.try_emplace(id, l.ids.size());
        if (added) l.ids.push_back(id);
        return it->second;
    };
    std::array<bool, bootfs::n_positions> used{};
    for (const auto& [no, s] : c.slots) {
        used[static_cast<std::size_t>(no)] = true;
        for (const auto& image : s.images)
            add(image.second);
    }
    for (const auto& f : c.files)
        add(f.second);
    std::vector<std::uint64_t> lengths;
    for (int id : l.ids)
        lengths.push_back(store.at(id).size());
    auto placed = bootfs::place_payloads(lengths, {});
    l.end = placed->end;
    for (std::size_t k = 0; k < l.ids.size(); ++k) {
        l.payloads.push_back({at ? (*at)[k] : placed->offsets[k], lengths[k]});
        if (at) l.end = std::max(l.end, bootfs::next_payload_offset((*at)[k], lengths[k]));
    }
    auto ref = [&](std::size_t k) {
        return bootfs::payload_range{static_cast<std::uint32_t>(l.payloads[k].offset),
                                     static_cast<std::uint32_t>(l.payloads[k].length)};
    };
    l.blocks[0] = bootfs::to_block(bootfs::encode_superblock(c.device_id));
    const auto positions = bootfs::assign_positions(used, c.files.size());
    for (bootfs::position_no no : bootfs::all_positions()) {
        const std::size_t p = no.index();
        const bootfs::position_plan& pp = positions.positions[p];
        if (pp.use == bootfs::position_use::configuration) {
            const model_slot& s = c.slots.at(no.slot());
            std::vector<bootfs::image_entry> images;
            for (const auto& [letter, id] : s.images) {
                bootfs::image_entry e;
                e.entry = static_cast<int>(images.size()) + 1;
                e.type = static_cast<std::uint8_t>(letter);
                e.payload = ref(index[id]);
                images.push_back(e);
                l.entries[p].push_back(index[id]);
            }
            bootfs::block_of(l.blocks, no) =
                bootfs::to_block(bootfs::encode_conf(s.name, s.boot_args, images).value());
        } else if (pp.use == bootfs::position_use::file_list) {
            std::vector<bootfs::file_entry> files;
            for (std::size_t j = 0; j < pp.n_files; ++j) {
                const auto& [name, id] = c.files[pp.first_file + j];
                files.push_back({static_cast<int>(j) + 1, name, ref(index[id])});
                l.entries[p].push_back(index[id]);
            }
            bootfs::block_of(l.blocks, no) = bootfs::to_block(bootfs::encode_files(files).value());
        }
    }
    return l;
}

// A card in memory: the partition's bytes, and what the ranges hold, remembered until a write
// touches them.
struct memory_card {
    std::string bytes;

    explicit memory_card(std::uint64_t size) : bytes(size, '\0') {}

    void write(std::uint64_t at, const void* data, std::size_t n) {
        bytes.replace(at, n, static_cast<const char*>(data), n);
        for (auto it = hashes_.begin(); it != hashes_.end();)
            if (it->first.first < at + n && at < it->first.first + it->first.second)
                it = hashes_.erase(it);
            else
                ++it;
    }
    void write_whole(const model_layout& l, const payload_store& store) {
        bytes.assign(bytes.size(), '\0');
        write(0, l.blocks.data(), sizeof l.blocks);
        for (std::size_t k = 0; k < l.ids.size(); ++k)
            write(l.payloads[k].offset, store.at(l.ids[k]).data(), l.payloads[k].length);
    }
    bootfs::partition_map map() const {
        return bootfs::decode_partition(
            {reinterpret_cast<const std::uint8_t*>(bytes.data()), bootfs::data_space_start},
            bytes.size());
    }
    bootfs::metadata blocks() const {
        bootfs::metadata m;
        std::memcpy(m.data(), bytes.data(), sizeof m);
        return m;
    }
    std::string at(const bootfs::payload_range& r) const {
        if (r.end() > bytes.size()) return "(past the end)";
        return bytes.substr(r.offset, r.length);
    }
    // What the bytes of a range hash to.
    std::size_t hash(const bootfs::payload_range& r) const {
        if (r.end() > bytes.size()) return 0;
        auto key = std::pair<std::uint64_t, std::uint64_t>(r.offset, r.length);
        auto [it, added] = hashes_.try_emplace(key, 0);
        if (added)
            it->second =
                std::hash<std::string_view>()(std::string_view(bytes).substr(r.offset, r.length));
        return it->second;
    }

    // Forgets the ranges remembered so far, which copies of the card would carry.
    void forget() const { hashes_.clear(); }

  private:
    mutable std::map<std::pair<std::uint64_t, std::uint64_t>, std::size_t> hashes_;
};

// Plans the update of the card to the configuration.
inline std::optional<bootfs::update_plan> plan_for(const memory_card& card, const model_layout& l,
                                                   const payload_store& store,
                                                   bootfs::update_failure* failure) {
    auto holds = [&](std::size_t k, const bootfs::payload_range& r) {
        return card.at(r) == store.at(l.ids[k]);
    };
    return bootfs::plan_update(card.map(), card.blocks(), l.as_new(), holds,
                               {card.bytes.size(), false}, failure);
}

// What a position means to a boot loader: its kind, name, boot arguments, and each entry's
// letter or name with the bytes it names.
struct meaning {
    bootfs::position_kind kind = bootfs::position_kind::empty;
    std::string name, boot_args;
    std::vector<std::pair<std::string, std::size_t>> entries; // name or letter, bytes' hash
    bool operator==(const meaning&) const = default;
};

inline meaning meaning_on(const memory_card& card, const bootfs::position& p) {
    meaning m{p.kind, p.name, p.boot_args, {}};
    for (const bootfs::image_entry& i : p.images)
        m.entries.emplace_back(std::string(1, i.letter), card.hash(i.payload));
    for (const bootfs::file_entry& f : p.files)
        m.entries.emplace_back(f.name, card.hash(f.payload));
    return m;
}

// Each position's meaning as a full write of the configuration gives it.
inline std::array<meaning, bootfs::n_positions> meanings_of(const model_conf& c,
                                                            const payload_store& store) {
    memory_card card(full_layout(c, store).end);
    card.write_whole(full_layout(c, store), store);
    std::array<meaning, bootfs::n_positions> m;
    const auto map = card.map();
    for (std::size_t p = 0; p < m.size(); ++p)
        m[p] = meaning_on(card, map.positions[p]);
    return m;
}

using file_bytes = std::pair<std::string, std::size_t>; // a listed file: name, bytes' hash

// Judges a state of the card as a boot loader reads it, between what the card held and the new
// configuration: "" where it holds, else what fails. switching: the position being switched, if
// any. A position free in both layouts may hold a copy of another's file list or configuration,
// and some configuration is marked at every stop where both layouts have one.
class judge {
  public:
    judge(const memory_card& old_card, const model_conf& after, const payload_store& store)
        : new_(meanings_of(after, store)) {
        const auto old_map = old_card.map();
        for (std::size_t p = 0; p < old_.size(); ++p)
            old_[p] = meaning_on(old_card, old_map.positions[p]);
        for (const bootfs::position& p : old_map.positions)
            if (p.kind == bootfs::position_kind::unrecognised) unmarked_before_.insert(p.no);
        for (bootfs::position_no no : bootfs::all_positions())
            for (const auto& e : old_[no.index()].entries)
                if (old_[no.index()].kind == bootfs::position_kind::file_list)
                    listed_before_.insert_or_assign(e, no);
        for (bootfs::position_no no : bootfs::all_positions())
            for (const auto& e : new_[no.index()].entries)
                if (auto before = listed_before_.find(e);
                    new_[no.index()].kind == bootfs::position_kind::file_list &&
                    before != listed_before_.end())
                    both_.emplace(e, before->second == no ? std::optional(no) : std::nullopt);
    }

    std::string operator()(const memory_card& card,
                           std::optional<bootfs::position_no> switching) const {
        const auto map = card.map();
        if (map.magic != bootfs::sb_magic) return "the superblock lost its magic";
        int unmarked = 0;
        bool bootable = false;
        std::set<file_bytes> listed;
        for (const bootfs::position& at : map.positions) {
            const std::size_t p = at.no.index();
            const std::string position = "position " + std::to_string(at.no.block());
            if (at.kind == bootfs::position_kind::unrecognised) {
                if (unmarked_before_.count(at.no)) continue;
                if (at.no != switching) return position + " is unmarked while it is not switched";
                ++unmarked;
                continue;
            }
            const meaning m = meaning_on(card, at);
            if (!(m == old_[p] || m == new_[p] || spare_copy(p, m)))
                return position + " is neither old nor new";
            bootable = bootable || m.kind == bootfs::position_kind::configuration;
            if (m.kind == bootfs::position_kind::file_list)
                for (const auto& e : m.entries)
                    listed.insert(e);
        }
        if (unmarked > 1) return "more than one position is unmarked";
        if (!bootable && configures(old_) && configures(new_)) return "no configuration is marked";
        for (const auto& [file, position] : both_)
            if (!listed.count(file) && !(position && position == switching))
                return "files/" + file.first + " is listed nowhere";
        return "";
    }

  private:
    static bool configures(const std::array<meaning, bootfs::n_positions>& layout) {
        return std::any_of(layout.begin(), layout.end(), [](const meaning& m) {
            return m.kind == bootfs::position_kind::configuration;
        });
    }

    bool spare_copy(std::size_t p, const meaning& m) const {
        if (old_[p].kind != bootfs::position_kind::empty ||
            new_[p].kind != bootfs::position_kind::empty)
            return false;
        for (std::size_t q = 0; q < old_.size(); ++q)
            if (m == old_[q] || m == new_[q]) return true;
        return false;
    }

    std::array<meaning, bootfs::n_positions> old_, new_;
    std::set<bootfs::position_no> unmarked_before_;
    std::map<file_bytes, bootfs::position_no> listed_before_;
    // The position that lists it in both layouts, if one does.
    std::map<file_bytes, std::optional<bootfs::position_no>> both_;
};

// Carries a plan out on the card and judges every state a power cut can leave on the way: at
// each step, the copies since the last barrier kept or lost; within a switch, each subset of
// the sectors it writes, or the position unmarked. Returns the first failure, or "".
// stop: where given, also asked of every state judged, with the copies since the last barrier
// lost, and its answer taken as the judge's.
using stop_check = std::function<std::string(const memory_card&)>;

inline std::string carry_out(memory_card& card, const bootfs::update_plan& plan,
                             const model_layout& l, const payload_store& store, const judge& j,
                             const stop_check& stop = {}) {
    card.forget();
    std::vector<std::pair<std::uint64_t, std::size_t>> pending; // unflushed copies
    auto with_pending_lost = [&](memory_card state) {
        for (const auto& [at, n] : pending)
            state.write(at, std::string(n, '\xa5').data(), n);
        return state;
    };
    auto check = [&](const memory_card& state, std::optional<bootfs::position_no> switching,
                     const char* when) {
        std::string fault = j(state, switching);
        if (fault.empty() && !pending.empty()) fault = j(with_pending_lost(state), switching);
        if (fault.empty() && stop) fault = stop(with_pending_lost(state));
        return fault.empty() ? fault : fault + " " + when;
    };
    for (const bootfs::update_action& a : plan.actions) {
        if (auto fault = check(card, std::nullopt, "between steps"); !fault.empty()) return fault;
        switch (a.what) {
        case bootfs::update_action::type::copy: {
            const std::string& bytes = store.at(l.ids[a.payload]);
            card.write(a.offset, bytes.data(), bytes.size());
            pending.emplace_back(a.offset, bytes.size());
            break;
        }
        case bootfs::update_action::type::move: {
            const std::string bytes = card.bytes.substr(*a.moved_from, a.length);
            card.write(a.offset, bytes.data(), bytes.size());
            pending.emplace_back(a.offset, bytes.size());
            break;
        }
        case bootfs::update_action::type::barrier:
            pending.clear();
            break;
        case bootfs::update_action::type::switch_position: {
            const std::uint64_t block_at = a.position->offset();
            const auto sectors = bootfs::differing_sectors(a.from, a.to);
            if (a.how == bootfs::switch_kind::whole) {
                memory_card state = card;
                const std::string zeros(bootfs::magic_size, '\0');
                state.write(block_at, zeros.data(), zeros.size());
                if (auto fault = check(state, a.position, "with the magic cleared"); !fault.empty())
                    return fault;
                bootfs::block_bytes unmarked = a.to;
                std::fill(unmarked.begin(), unmarked.begin() + bootfs::magic_size, 0);
                state.write(block_at, unmarked.data(), unmarked.size());
                if (auto fault = check(state, a.position, "without the magic"); !fault.empty())
                    return fault;
            } else {
                if (a.how == bootfs::switch_kind::one_sector && sectors.size() != 1)
                    return "a one-sector switch writes " + std::to_string(sectors.size());
                // Before the switch's flush, any of its sectors may be on storage, and the
                // copies since the last barrier may not.
                for (unsigned subset = 1; subset < (1u << sectors.size()); ++subset) {
                    memory_card state = card;
                    for (std::size_t s = 0; s < sectors.size(); ++s)
                        if (subset & (1u << s))
                            state.write(block_at + sectors[s] * bootfs::sector_size,
                                        a.to.data() + sectors[s] * bootfs::sector_size,
                                        bootfs::sector_size);
                    if (auto fault = check(state, a.position, "with some sectors written");
                        !fault.empty())
                        return fault;
                }
            }
            card.write(block_at, a.to.data(), a.to.size());
            pending.clear(); // each switch ends with a flush
            break;
        }
        }
    }
    if (auto fault = check(card, std::nullopt, "after the last switch"); !fault.empty())
        return fault;
    if (plan.superblock_changes) card.write(0, plan.blocks[0].data(), bootfs::block_size);
    return "";
}

// Whether the card reads as a full write of the configuration gives it, by content.
inline std::string differs_from_full_write(const memory_card& card, const model_conf& c,
                                           const payload_store& store) {
    const auto want = meanings_of(c, store);
    const auto map = card.map();
    for (const bootfs::position& p : map.positions)
        if (!(meaning_on(card, p) == want[p.no.index()]))
            return "position " + std::to_string(p.no.block()) + " differs from a full write";
    if (map.device_id != c.device_id) return "device_id differs";
    return "";
}

} // namespace kt
