/*
 * Plans how a card is brought to a new layout while keeping the payloads it already holds. A
 * planner matches payloads with ranges on the card, describes the old and new version of each
 * position over a common list of items, has plan_sequence order the copies, moves and switches,
 * and then fills in totals and differences. When that finds no plan, plan_once tries again with
 * another copy of a payload kept. plan_update caches the content comparisons and hands
 * plan_sequence a check that replans from the states a stopped update can leave.
 */
#include "bootfs/update_plan.h"

#include "bootfs/data_space.h"
#include "bootfs/encode.h"
#include "bootfs/image_types.h"
#include "bootfs/text_field.h"
#include "bootfs/update_resume.h"

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <map>
#include <set>
#include <tuple>
#include <type_traits>

namespace bootfs {

namespace {

// Where the new layout names a payload: an image of a slot, or a listed file.
struct reference {
    std::optional<position_no> no; // of an image; none for a listed file
    char letter;                   // of an image
    std::string name;
};

// The byte order of the compiler's file lists.
struct byte_order {
    bool operator()(const std::string& a, const std::string& b) const {
        return std::strcmp(a.c_str(), b.c_str()) < 0;
    }
};

// What the card's marked positions name, by slot and letter and by file name: the first entry
// of each, as a reader of the card takes it.
class card_index {
  public:
    // try_emplace does not replace, so the walk in position order decides: a later entry with the
    // same slot and letter, or the same file name, is ignored.
    explicit card_index(const partition_map& m) {
        for (const position& p : m.positions) {
            for (const image_entry& i : p.images)
                images_.try_emplace({p.no, i.letter}, i.payload);
            for (const file_entry& f : p.files)
                files_.try_emplace(f.name, f.payload);
        }
    }
    // An image is looked up under its own slot and letter only; the same bytes under another slot
    // or name are left to the candidates in keep.
    std::optional<payload_range> find(const reference& r) const {
        if (!r.no) {
            auto f = files_.find(r.name);
            if (f != files_.end()) return f->second;
        } else {
            auto i = images_.find({*r.no, r.letter});
            if (i != images_.end()) return i->second;
        }
        return {};
    }

  private:
    std::map<std::pair<position_no, char>, payload_range> images_;
    std::map<std::string, payload_range> files_;
};

// Makes one plan, through one call of run. The card, its blocks, the layout and the holds function
// are kept by reference and must outlive the planner.
class planner {
  public:
    // prefer: a payload to be kept at the range that starts at an offset, where it holds it.
    planner(const partition_map& card, const metadata& card_blocks, const new_layout& layout,
            const holds_fn& holds,
            std::optional<std::pair<std::size_t, std::uint64_t>> prefer = std::nullopt)
        : card_(card), card_blocks_(card_blocks), layout_(layout), holds_(holds), prefer_(prefer) {
        // The new blocks go through the same decoder as the card's, so that old and new positions
        // can be compared field by field.
        for (position_no no : all_positions())
            now_[no.index()] = decode_position(no, block_of(layout.blocks, no));
    }

    // The order of the steps matters: keep fills kept_, which sequence_of reads, and take settles
    // the fates, offsets and blocks that sum and differ read. When no sequence is found the result
    // is empty and failure, if given, says why.
    std::optional<update_plan> run(const data_space& space, update_failure* failure,
                                   const sequence_check& check) {
        // Every payload starts as unnamed at the offset a full write gives it; keep then changes
        // the fate of those that an entry names.
        u_.payloads.resize(layout_.payloads.size());
        for (std::size_t k = 0; k < u_.payloads.size(); ++k)
            u_.payloads[k] = {payload_fate::unnamed, layout_.payloads[k].offset,
                              layout_.payloads[k].length};
        keep();
        const sequence_input in = sequence_of(space.end);
        sequence_shortfall short_of{};
        auto seq = plan_sequence(in, &u_.bound, &short_of, check);
        // A second attempt is made only for space that can grow, and not when the check turned the
        // first one down. A least_end of 0 gives no size to grow to, so the limit of the data
        // space is used.
        if (!seq && space.grows && !short_of.turned_down) {
            // An image file grows as far as the plan that needs the least room reaches.
            sequence_input grown =
                sequence_of(short_of.least_end != 0 ? short_of.least_end : data_space_limit);
            // The null arguments leave the bound and the shortfall of the first attempt in place,
            // and those are what a failure reports.
            seq = plan_sequence(grown, nullptr, nullptr, check);
        }
        if (!seq) {
            if (failure)
                *failure = {space.grows && !short_of.turned_down
                                ? update_failure::reason::beyond_4gib
                                : update_failure::reason::no_room,
                            short_of.payload, u_.bound, short_of.least_end, short_of.turned_down};
            return std::nullopt;
        }
        // The first input serves for a grown sequence too: both calls of sequence_of list the same
        // items in the same order and differ only in space_end.
        take(in, *seq);
        sum();
        differ();
        // This empties u_. other_copies reads the payload lengths from it, so it can be called
        // only after a run that found no plan.
        return std::move(u_);
    }

  private:
    // The payload each entry of the new position names.
    std::size_t payload_of(const position& p, std::size_t entry_index) const {
        // entry_index counts the decoded entries, without gaps; it is not the entry's number in
        // the block. With entries 1 and 3 in use, entry 3 has index 1.
        return layout_.entries[p.no.index()][entry_index];
    }

    // Whether the card holds the payload's bytes at the range, asked once.
    bool holds(std::size_t payload, const payload_range& range) {
        // A range of another length cannot hold the payload and an empty one has nothing to
        // compare, so neither reaches the costly call of holds_.
        if (range.length != layout_.payloads[payload].length) return false;
        if (range.length == 0) return true;
        auto key = std::tuple(payload, range.offset, range.length);
        if (auto known = known_.find(key); known != known_.end()) return known->second;
        return known_[key] = holds_(payload, range);
    }

    std::vector<std::vector<reference>> references() const {
        // Images go in before listed files, and keep tries ranges in this order: a payload named
        // both by an image and by a file is sought first at the image's old range.
        std::vector<std::vector<reference>> refs(layout_.payloads.size());
        for (const position& p : now_)
            for (std::size_t j = 0; j < p.images.size(); ++j)
                refs[payload_of(p, j)].push_back({p.no, p.images[j].letter, {}});
        for (const position& p : now_)
            for (std::size_t j = 0; j < p.files.size(); ++j)
                refs[payload_of(p, j)].push_back({std::nullopt, 0, p.files[j].name});
        return refs;
    }

    // Keeps each payload the card holds, the range its own entry names first. An empty
    // payload keeps the full write's offset, which takes no room.
    void keep() {
        const auto refs = references();
        const card_index index(card_);
        std::set<payload_range> candidates; // by offset, the lowest first
        for (const payload_range& r : named_ranges(card_))
            candidates.insert(r);
        // A range is kept for one payload only. If two payloads have the same bytes and the card
        // has them once, the first takes the range and the second gets no place in kept_.
        std::set<payload_range> taken;
        for (std::size_t k = 0; k < u_.payloads.size(); ++k) {
            update_payload& up = u_.payloads[k];
            if (refs[k].empty()) continue;
            // This fate is provisional: planner::take changes it to written or moved where the
            // sequence says so. An empty payload never becomes an item, so it stays kept.
            up.fate = payload_fate::kept;
            if (up.length == 0) continue;
            // The set is asked before the card, which saves a comparison of contents for a range
            // that is gone anyway.
            auto take = [&](const payload_range& r) {
                if (taken.count(r) || !holds(k, r)) return false;
                taken.insert(r);
                kept_[k] = r.offset;
                return true;
            };
            // The tries run from the preferred range to those its own entries name, then to every
            // range the card names; each is skipped once one has been kept.
            bool kept = prefer_ && prefer_->first == k && take({prefer_->second, up.length});
            for (const reference& r : refs[k])
                if (auto range = index.find(r); !kept && range && (kept = take(*range))) break;
            // This last try finds a payload whose image or file was renamed or went to another
            // slot, so that it need not be written again.
            for (auto c = candidates.begin(); !kept && c != candidates.end(); ++c)
                kept = take(*c);
        }
    }

  public:
    // The other ranges the card's entries name that hold the bytes of a payload it keeps: where
    // an update stopped while it switched the positions that name a payload to its copy.
    std::vector<std::pair<std::size_t, std::uint64_t>> other_copies() {
        // Each pair has the form the constructor's prefer takes, so that plan_once can start a new
        // planner from it.
        std::vector<std::pair<std::size_t, std::uint64_t>> copies;
        for (const payload_range& r : named_ranges(card_))
            for (const auto& [k, at] : kept_)
                if (r.offset != at && r.length == u_.payloads[k].length && holds(k, r))
                    copies.emplace_back(k, r.offset);
        return copies;
    }

  private:
    // The items an update stores: each named payload of the new layout, and each range that
    // only the card's old entries name; and each position's old and new version over them.
    sequence_input sequence_of(std::uint64_t space_end) {
        sequence_input in;
        in.space_end = space_end;
        // Payloads that are unnamed or empty keep no_item, and the entries that name them get no
        // offset field.
        item_of_payload_.assign(u_.payloads.size(), no_item);
        std::map<std::uint64_t, std::size_t> item_at; // by offset, the card's ranges
        for (std::size_t k = 0; k < u_.payloads.size(); ++k) {
            const update_payload& up = u_.payloads[k];
            if (up.fate == payload_fate::unnamed || up.length == 0) continue;
            item_of_payload_[k] = in.items.size();
            std::optional<std::uint64_t> on_card;
            if (auto kept = kept_.find(k); kept != kept_.end()) on_card = kept->second;
            in.items.push_back({up.length, k, on_card});
            // Entered before the old entries are looked at, so that an old entry at this offset
            // resolves to the payload's own item instead of adding a second one for the same
            // bytes.
            if (on_card) item_at[*on_card] = in.items.size() - 1;
        }
        // For a range that no payload is kept at, this adds an item without a payload: its bytes
        // matter only as long as an old entry names them. The size passed to try_emplace is the
        // index the new item is about to get.
        auto old_item = [&](const payload_range& r) {
            if (r.length == 0) return no_item;
            auto [it, added] = item_at.try_emplace(r.offset, in.items.size());
            if (added) in.items.push_back({r.length, std::nullopt, r.offset});
            return it->second;
        };
        for (position_no no : all_positions()) {
            const std::size_t p = no.index();
            in.before[p] = version_of(card_.positions[p], block_of(card_blocks_, no), old_item);
            in.after[p] = version_of(now_[p], block_of(layout_.blocks, no), [&](std::size_t j) {
                return item_of_payload_[payload_of(now_[p], j)];
            });
        }
        return in;
    }

    // name_item: an entry's item, from its range on the card or its index in the new layout.
    template <typename Items>
    static position_version version_of(const position& p, const block_bytes& block,
                                       Items name_item) {
        position_version v;
        v.block = block;
        // Two kinds of callable come in here, told apart at compile time: the card's takes a
        // range, the new layout's takes the index of an entry. An empty payload has no item with
        // either.
        auto item = [&](std::size_t j, const payload_range& r) {
            if constexpr (std::is_invocable_v<Items, const payload_range&>)
                return name_item(r);
            else
                return r.length == 0 ? no_item : name_item(j);
        };
        if (p.kind == position_kind::configuration)
            for (std::size_t j = 0; j < p.images.size(); ++j) {
                std::size_t i = item(j, p.images[j].payload);
                // A field is the place of the entry's data_off in the block, paired with the item
                // it points to. Entry numbers start at 1, so entry 3 lies two records after the
                // first.
                if (i != no_item)
                    v.fields.push_back({offsetof(bootfs_conf, images) +
                                            static_cast<std::size_t>(p.images[j].entry - 1) *
                                                sizeof(bootfs_image) +
                                            offsetof(bootfs_image, data_off),
                                        i});
            }
        if (p.kind == position_kind::file_list)
            for (std::size_t j = 0; j < p.files.size(); ++j) {
                std::size_t i = item(j, p.files[j].payload);
                if (i != no_item)
                    v.fields.push_back(
                        {offsetof(bootfs_files, files) +
                             static_cast<std::size_t>(p.files[j].entry - 1) * sizeof(bootfs_file) +
                             offsetof(bootfs_file, data_off),
                         i});
                // Outside the test above on purpose of the list: an empty file has no offset
                // field, yet its name is recorded here with no_item.
                v.files.emplace_back(p.files[j].name, i);
            }
        return v;
    }

    // Where the sequence leaves each payload, and what it does.
    void take(const sequence_input& in, update_sequence& seq) {
        for (std::size_t k = 0; k < u_.payloads.size(); ++k) {
            const std::size_t i = item_of_payload_[k];
            if (i == no_item) continue;
            update_payload& up = u_.payloads[k];
            up.offset = seq.offsets[i];
            // written is tested first and so wins over moved. The dereference below relies on
            // moved being set only for items that have a place on the card.
            if (seq.written[i]) {
                up.fate = payload_fate::written;
            } else if (seq.moved[i]) {
                up.fate = payload_fate::moved;
                up.moved_from = *in.items[i].on_card;
            }
        }
        // The superblock comes straight from the layout, but the positions come from the sequence,
        // since payloads may end up at other offsets than in a full write.
        u_.blocks[0] = layout_.blocks[0];
        // A set, because a position can be switched more than once in a sequence and is to be
        // counted once.
        std::set<position_no> switched;
        for (position_no no : all_positions())
            block_of(u_.blocks, no) = seq.blocks[no.index()];
        // Bytes are counted per action, not per payload: 4096 bytes carried by two moves add 8192.
        // A copy without moved_from adds nothing here.
        for (const update_action& a : seq.actions) {
            if (a.what == update_action::type::switch_position) switched.insert(*a.position);
            if (a.what == update_action::type::copy && a.moved_from)
                u_.bytes_moved += u_.payloads[a.payload].length;
            if (a.what == update_action::type::move) u_.bytes_moved += a.length;
        }
        u_.actions = std::move(seq.actions);
        u_.put_back = seq.put_back;
        u_.data_end = seq.data_end;
        u_.positions_switched = static_cast<unsigned>(switched.size());
        u_.superblock_changes = card_blocks_[0] != u_.blocks[0];
        // This compares the blocks before and after, whereas positions_switched counts what the
        // actions touch, so the two numbers need not agree.
        for (position_no no : all_positions())
            u_.blocks_changed += block_of(card_blocks_, no) != block_of(u_.blocks, no) ? 1 : 0;
        u_.blocks_changed += u_.superblock_changes ? 1 : 0;
    }

    // Only named payloads count. Kept and moved ones add to bytes_total but not to bytes_written,
    // and with no payload bytes at all the end stays at the start of the data space.
    void sum() {
        u_.end = data_space_start;
        for (const update_payload& up : u_.payloads) {
            if (up.fate == payload_fate::unnamed) continue;
            if (up.length != 0)
                u_.end = std::max(u_.end, next_payload_offset(up.offset, up.length));
            u_.bytes_total += up.length;
            if (up.fate == payload_fate::written) u_.bytes_written += up.length;
        }
    }

    void note(difference_kind kind, std::optional<position_no> at, std::string what = {},
              std::uint64_t was = 0, std::uint64_t now = 0) {
        u_.differences.push_back({kind, at, std::move(what), was, now});
    }

    void differ() {
        if (card_.device_id != now_device_id()) note(difference_kind::device_id, std::nullopt);
        for (position_no no : all_positions())
            configuration(no);
        files();
        // Blocks that change though nothing above differs, such as file lists in other
        // positions than a full write gives them.
        if (u_.differences.empty()) {
            // Unrecognised positions are passed over in this fallback because the loop after it
            // notes each of them as unmarked.
            if (u_.superblock_changes) note(difference_kind::superblock, std::nullopt);
            for (position_no no : all_positions())
                if (block_of(card_blocks_, no) != block_of(u_.blocks, no) &&
                    card_.positions[no.index()].kind != position_kind::unrecognised)
                    note(difference_kind::position, no);
        }
        for (const position& p : card_.positions)
            if (p.kind == position_kind::unrecognised) note(difference_kind::unmarked, p.no);
    }

    std::string now_device_id() const {
        return std::string(read_text_field(record_from<bootfs_sb>(layout_.blocks[0]).device_id));
    }

    // Returns the first entry with the letter, or null, in which case index is left as it was. The
    // index is the one payload_of expects.
    static const image_entry* entry_of(const position& p, char letter, std::size_t* index) {
        for (std::size_t j = 0; j < p.images.size(); ++j)
            if (p.images[j].letter == letter) {
                if (index) *index = j;
                return &p.images[j];
            }
        return nullptr;
    }

    void configuration(position_no slot) {
        const position& now = now_[slot.index()];
        const position& was = card_.positions[slot.index()];
        bool used = now.kind == position_kind::configuration;
        bool on_card = was.kind == position_kind::configuration;
        // A configuration that appears or disappears is one difference; its name, arguments and
        // images are compared only when both sides have one.
        if (used && !on_card) return note(difference_kind::configuration_added, slot);
        if (!used && on_card) return note(difference_kind::configuration_removed, slot);
        if (!used) return;
        if (was.name != now.name) note(difference_kind::name, slot);
        if (was.boot_args != now.boot_args) note(difference_kind::boot_args, slot);
        for (const image_type& row : image_types) {
            std::size_t j = 0;
            const image_entry* image = entry_of(now, row.type, &j);
            const image_entry* entry = entry_of(was, row.type, nullptr);
            std::string key(row.conf_var);
            if (image && !entry) note(difference_kind::image_added, slot, key);
            if (!image && entry) note(difference_kind::image_removed, slot, key);
            // The contents are compared, not the offsets, so an image that merely lies elsewhere
            // is no difference. The two numbers noted are the old and the new length.
            if (image && entry && !holds(payload_of(now, j), entry->payload))
                note(difference_kind::image_differs, slot, key, entry->payload.length,
                     layout_.payloads[payload_of(now, j)].length);
        }
    }

    void files() {
        std::map<std::string, std::size_t, byte_order> now;
        for (const position& p : now_)
            for (std::size_t j = 0; j < p.files.size(); ++j)
                now.emplace(p.files[j].name, payload_of(p, j));
        std::map<std::string, payload_range, byte_order> was;
        for (const position& p : card_.positions)
            for (const file_entry& f : p.files)
                was.emplace(f.name, f.payload);
        // Bit 1 stands for the new layout and bit 2 for the card: a name found in both gets 3, one
        // only on the card gets 2 and counts as removed.
        std::map<std::string, int, byte_order> names;
        for (const auto& entry : now)
            names[entry.first] |= 1;
        for (const auto& entry : was)
            names[entry.first] |= 2;
        for (const auto& [name, where] : names) {
            if (where == 1) note(difference_kind::file_added, std::nullopt, name);
            if (where == 2) note(difference_kind::file_removed, std::nullopt, name);
            // Both lookups find their name, since 3 means that each map has it, so the subscripts
            // insert nothing.
            if (where == 3 && !holds(now[name], was[name]))
                note(difference_kind::file_differs, std::nullopt, name, was[name].length,
                     layout_.payloads[now[name]].length);
        }
    }

    const partition_map& card_;
    const metadata& card_blocks_;
    const new_layout& layout_;
    const holds_fn& holds_;
    const std::optional<std::pair<std::size_t, std::uint64_t>> prefer_;
    // The new positions as the layout's blocks give them. Their offsets are not the plan's: those
    // are in u_.payloads and u_.blocks.
    std::array<position, n_positions> now_;
    std::map<std::tuple<std::size_t, std::uint32_t, std::uint32_t>, bool> known_;
    std::map<std::size_t, std::uint64_t> kept_; // by payload: where the card holds it
    // By payload: its index among the items, or no_item. Each call of sequence_of fills it anew,
    // and take reads it.
    std::vector<std::size_t> item_of_payload_;
    update_plan u_;
};

// Plans the update; where the card names a payload's bytes at two ranges and no plan is found
// keeping the first, keeping each other.
std::optional<update_plan> plan_once(const partition_map& card, const metadata& card_blocks,
                                     const new_layout& layout, const holds_fn& holds,
                                     const data_space& space, update_failure* failure,
                                     const sequence_check& check) {
    planner first(card, card_blocks, layout, holds);
    if (auto u = first.run(space, failure, check)) return u;
    // Each copy gets a fresh planner, as run leaves its state behind, and one payload at a time is
    // kept elsewhere. The null failure keeps the report of the first attempt.
    for (const auto& copy : first.other_copies())
        if (auto u = planner(card, card_blocks, layout, holds, copy).run(space, nullptr, check))
            return u;
    return std::nullopt;
}

// Whether every state that a stop of a sequence can leave is a card on which the same update
// plans the rest, and every state that a stop of those plans can leave in turn: checked by plans
// made, up to a number of them.
class resume_check {
  public:
    // A limit for the whole check, not for one branch. When it is reached with states still
    // waiting, the sequence passes on the plans made so far.
    static constexpr std::size_t max_plans = 64;
    static constexpr std::size_t max_states = 256; // of one plan

    resume_check(const partition_map& card, const metadata& card_blocks, const new_layout& layout,
                 const holds_fn& holds, const data_space& space)
        : card_blocks_(card_blocks), content_(content_of(card)), layout_(layout), holds_(holds),
          space_(space) {}

    // Walks the states depth first: each one taken from the stack is planned as if it were the
    // card, and the stops of that plan are pushed in turn. One state without a plan turns the
    // sequence down.
    bool operator()(const update_sequence& seq) const {
        std::set<metadata> seen;
        std::vector<stop_state> work = stop_states(card_blocks_, content_, seq.actions,
                                                   layout_.blocks[0], layout_.payloads, max_states);
        std::size_t plans = 0;
        while (!work.empty() && plans < max_plans) {
            stop_state s = std::move(work.back());
            work.pop_back();
            // A state whose blocks were planned already is dropped before it counts towards
            // max_plans.
            if (!seen.insert(s.blocks).second) continue;
            ++plans;
            // The state's blocks are laid end to end, so that decode_partition reads them as it
            // would read a card's metadata.
            std::vector<std::uint8_t> bytes(data_space_start);
            for (std::size_t b = 0; b < s.blocks.size(); ++b)
                std::copy(s.blocks[b].begin(), s.blocks[b].end(),
                          bytes.begin() + static_cast<std::ptrdiff_t>(b * block_size));
            const partition_map map = decode_partition(bytes, space_.end);
            // Nothing has really been written, so this answers for the imagined card. A range the
            // update filled is known by its payload's index; any other is compared where its bytes
            // lie on the real card. Bytes moved from 0x30000 to 0x50000 are thus asked for at
            // 0x50000 and read at 0x30000.
            const holds_fn held = [&](std::size_t k, const payload_range& r) {
                auto it = s.content.find(r.offset);
                if (it == s.content.end() || it->second.length != r.length) return false;
                if (it->second.payload) return *it->second.payload == k;
                return holds_(k, {it->second.card_offset, it->second.length});
            };
            // The empty check stops the recursion: this plan's own stops are examined by the loop,
            // not by a nested check.
            const auto rest = plan_once(map, s.blocks, layout_, held, space_, nullptr, {});
            if (!rest) return false;
            for (stop_state& next : stop_states(s.blocks, s.content, rest->actions,
                                                layout_.blocks[0], layout_.payloads, max_states))
                if (!seen.count(next.blocks)) work.push_back(std::move(next));
        }
        return true;
    }

  private:
    const metadata& card_blocks_;
    // Held by value, as it is built from the card in the constructor; the reference members need
    // their objects to outlive the check.
    const card_content content_;
    const new_layout& layout_;
    const holds_fn& holds_;
    const data_space space_;
};

} // namespace

std::optional<update_plan> plan_update(const partition_map& card, const metadata& card_blocks,
                                       const new_layout& layout, const holds_fn& holds,
                                       const data_space& space, update_failure* failure) {
    // Each pair of a payload and a range is compared once, over the plans of the check too.
    std::map<std::tuple<std::size_t, std::uint64_t, std::uint64_t>, bool> known;
    // The cache outlives the single planners, each of which has only its own known_, so a retry or
    // a replanned state does not compare the same range again.
    const holds_fn once = [&](std::size_t k, const payload_range& r) {
        auto key = std::tuple(k, r.offset, r.length);
        if (auto it = known.find(key); it != known.end()) return it->second;
        return known[key] = holds(k, r);
    };
    const resume_check resumes(card, card_blocks, layout, once, space);
    // std::cref passes resumes without copying its content map; it is a local that lives until
    // plan_once has returned.
    return plan_once(card, card_blocks, layout, once, space, failure, std::cref(resumes));
}

} // namespace bootfs
