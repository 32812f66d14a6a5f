#include "bootfs/findings.h"

#include "bootfs/content_rules.h"
#include "bootfs/data_space.h"
#include "bootfs/layout.h"
#include "bootfs/text.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace bootfs {

namespace {

bool has_line_feed(const std::string& text) {
    return text.find('\n') != std::string::npos;
}

class checker {
  public:
    explicit checker(const partition_map& m) : m_(m) {
        std::size_t images = 0, files = 0;
        for (const position& p : m.positions) {
            images += p.images.size();
            files += p.files.size();
        }
        payloads_.reserve(images + files);
        listed_.reserve(files);
        // More than twice as many buckets as names, so that a probe soon meets a free one.
        name_buckets_.assign(std::bit_ceil(2 * files + 1), 0);
    }

    std::vector<finding> run() {
        superblock();
        bool any_configuration = false;
        for (const position& p : m_.positions) {
            if (p.kind == position_kind::configuration) configuration(p);
            if (p.kind == position_kind::file_list) file_list(p);
            // Without the superblock's magic nothing marks a partition here, and no block is
            // a position that lost its magic.
            if (p.kind == position_kind::unrecognised && m_.magic == sb_magic)
                add(fault::unmarked_block, {p.no});
            any_configuration = any_configuration || p.kind == position_kind::configuration;
        }
        if (!any_configuration) add(fault::no_configuration);
        if (listed_.size() > compiler_max_files)
            add(fault::too_many_files).count = static_cast<int>(listed_.size());
        for (const located_payload& n : payloads_)
            placement(n);
        overlaps();
        return std::move(found_);
    }

  private:
    struct located_payload {
        payload_range payload;
        entry_ref at;
    };

    finding& add(fault kind, entry_ref at = {}) {
        found_.push_back({kind, at});
        return found_.back();
    }

    void superblock() {
        if (m_.metadata_read < data_space_start) add(fault::short_partition);
        if (m_.magic != sb_magic)
            add(fault::no_magic);
        else if (m_.version != format_version)
            add(fault::wrong_version);
        if (has_line_feed(m_.device_id)) add(fault::device_id_line_feed);
        if (fills(m_.device_id, sizeof(bootfs_sb::device_id))) add(fault::device_id_fills);
    }

    // A text that fills its whole field has no ending zero: the compiler, which keeps one,
    // refuses it or cuts it, so an export of it would not compile to the same partition.
    static bool fills(const std::string& text, std::size_t field_size) {
        return text.size() == field_size;
    }

    void configuration(const position& p) {
        const entry_ref at{p.no};
        // The compiler trims a name as it reads it and refuses one that is then empty.
        if (p.name.empty())
            add(fault::name_empty, at);
        else if (trimmed_as_read(p.name).empty())
            add(fault::name_blank, at);
        if (fills(p.name, sizeof(bootfs_conf::name))) add(fault::name_fills, at);
        if (has_line_feed(p.name)) add(fault::name_line_feed, at);
        if (has_line_feed(p.boot_args)) add(fault::boot_args_line_feed, at);
        std::array<int, image_types.size()> count{};
        for (const image_entry& i : p.images) {
            const entry_ref image{p.no, i.entry};
            if (!i.row)
                add(fault::unknown_type, image);
            else
                ++count[static_cast<std::size_t>(i.row - image_types.data())];
            if (i.row && i.has_other_bits()) add(fault::type_bits, image);
            payloads_.push_back({i.payload, image});
        }
        for (std::size_t row = 0; row < image_types.size(); ++row) {
            if (count[row] > 1) {
                finding& f = add(fault::duplicate_type, at);
                f.type = &image_types[row];
                f.count = count[row];
            }
            if (count[row] == 0 && !image_types[row].optional)
                add(fault::missing_image, at).type = &image_types[row];
        }
        // A payload that runs past the end is judged by its placement alone.
        for (const image_entry& i : p.images)
            if (i.row && i.payload.end() <= m_.size) contents(p, i);
    }

    // An image that cannot boot as what its key says it is.
    void contents(const position& p, const image_entry& i) {
        auto problem = judge_image(*i.row, i.payload.length, i.content);
        if (!problem) return;
        const entry_ref image{p.no, i.entry};
        switch (problem->fault) {
        case content_fault::empty:
            add(fault::empty_image, image);
            break;
        case content_fault::not_a_device_tree:
            add(fault::not_a_device_tree, image);
            break;
        case content_fault::wrong_kind:
            add(fault::wrong_kind, image).found = problem->found;
            break;
        }
    }

    void file_list(const position& p) {
        for (const file_entry& f : p.files) {
            std::uint32_t& bucket = name_bucket(f.name);
            const listed_file* first = bucket != 0 ? &listed_[bucket - 1] : nullptr;
            // While an update moves a list, two positions may list one file for a moment.
            if (first && first->payload == f.payload) continue;
            const entry_ref file{p.no, f.entry};
            if (!is_plain_file_name(f.name)) add(fault::file_name_not_plain, file);
            if (fills(f.name, sizeof(bootfs_file::name))) add(fault::file_name_fills, file);
            if (first) {
                add(fault::duplicate_name, file).other = first->at;
            } else {
                listed_.push_back({f.name, file, f.payload});
                bucket = static_cast<std::uint32_t>(listed_.size());
            }
            payloads_.push_back({f.payload, file});
        }
    }

    // The bucket of the name's first listing, or the free bucket where it goes.
    std::uint32_t& name_bucket(std::string_view name) {
        const std::size_t mask = name_buckets_.size() - 1;
        std::size_t i = std::hash<std::string_view>()(name) & mask;
        while (name_buckets_[i] != 0 && listed_[name_buckets_[i] - 1].name != name)
            i = (i + 1) & mask;
        return name_buckets_[i];
    }

    // An empty payload takes no room, so it can neither run past the end nor overlap.
    void placement(const located_payload& n) {
        const payload_range& r = n.payload;
        if (r.length == 0) return;
        if (r.end() > m_.size) add(fault::past_end, n.at);
        if (r.offset < data_space_start) add(fault::in_metadata, n.at);
        // The compiler starts every payload on a multiple of 512, and an update places and
        // keeps payloads in whole sectors: one that starts inside a sector shares it.
        if (r.offset % payload_alignment != 0) add(fault::misaligned, n.at);
    }

    // Entries that share one payload carry the same offset and length; any other meeting of two
    // ranges means that one payload's bytes are read as part of another. In order of their
    // offsets, each payload that starts before the furthest end reached so far is named with
    // the payload that reaches it: one finding per overlapping payload, not one per pair, which
    // for crossed entries would be millions.
    void overlaps() {
        std::vector<located_payload> distinct;
        distinct.reserve(payloads_.size());
        for (const located_payload& n : payloads_)
            if (n.payload.length != 0) distinct.push_back(n);
        auto key = [](const located_payload& n) {
            return std::pair(n.payload.offset, n.payload.length);
        };
        std::stable_sort(distinct.begin(), distinct.end(),
                         [&](const auto& a, const auto& b) { return key(a) < key(b); });
        distinct.erase(std::unique(distinct.begin(), distinct.end(),
                                   [&](const auto& a, const auto& b) { return key(a) == key(b); }),
                       distinct.end());
        const located_payload* reach = nullptr;
        for (const located_payload& n : distinct) {
            if (reach && n.payload.offset < reach->payload.end())
                add(fault::overlap, n.at).other = reach->at;
            if (!reach || n.payload.end() > reach->payload.end()) reach = &n;
        }
    }

    const partition_map& m_;
    std::vector<finding> found_;
    std::vector<located_payload> payloads_; // every entry's, in block and entry order
    struct listed_file {
        std::string_view name; // a view of the map's own name, which outlives the check
        entry_ref at;
        payload_range payload;
    };
    // The first entry of each name, in the order they are met, found through an open-addressed
    // table of indices (plus one; zero is free): a partition lists up to 1632 files, and a node
    // for each in a hash map was most of the check's allocations.
    std::vector<listed_file> listed_;
    std::vector<std::uint32_t> name_buckets_;
};

// Entries lie in a position in increasing order of their numbers.
template <typename Entry> const Entry* entry_in(const std::vector<Entry>& entries, int number) {
    auto it = std::lower_bound(entries.begin(), entries.end(), number,
                               [](const Entry& e, int n) { return e.entry < n; });
    return it != entries.end() && it->entry == number ? &*it : nullptr;
}

const position* position_at(const partition_map& m, entry_ref at) {
    return at.no ? &m.positions[at.no->index()] : nullptr;
}

} // namespace

std::vector<finding> find_faults(const partition_map& m) {
    return checker(m).run();
}

const finding* first_unfit_for_update(const std::vector<finding>& findings) {
    auto unfit = std::find_if(findings.begin(), findings.end(),
                              [](const finding& f) { return traits(f.kind).unfit_for_update; });
    return unfit == findings.end() ? nullptr : &*unfit;
}

const image_entry* image_at(const partition_map& m, entry_ref at) {
    const position* p = position_at(m, at);
    return p ? entry_in(p->images, at.entry) : nullptr;
}

const file_entry* file_at(const partition_map& m, entry_ref at) {
    const position* p = position_at(m, at);
    return p ? entry_in(p->files, at.entry) : nullptr;
}

} // namespace bootfs
