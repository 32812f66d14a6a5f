#include "bootfs/findings.h"

#include "bootfs/content_rules.h"
#include "bootfs/data_space.h"
#include "bootfs/text.h"

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <map>

namespace bootfs {

namespace {

std::string format(const char* format, ...) __attribute__((format(printf, 1, 2)));

std::string format(const char* format, ...) {
    va_list args, again;
    va_start(args, format);
    va_copy(again, args);
    std::string out(static_cast<std::size_t>(std::vsnprintf(nullptr, 0, format, args)), '\0');
    std::vsnprintf(out.data(), out.size() + 1, format, again);
    va_end(again);
    va_end(args);
    return out;
}

std::string image_name(const position& p, const image_entry& i) {
    std::string type = i.row ? std::string(i.row->conf_var) : format("type 0x%08x", i.type);
    return format("no=%d image %d (%s)", p.slot, i.entry, type.c_str());
}

std::string file_name(const position& p, const file_entry& f) {
    return format("file list %d file %d (%s)", p.slot, f.entry, f.name.c_str());
}

std::string range(const payload_ref& r) {
    return format("%08x-%08llx", r.data_off, static_cast<unsigned long long>(r.end()));
}

bool has_line_feed(const std::string& text) {
    return text.find('\n') != std::string::npos;
}

class checker {
  public:
    explicit checker(const partition_map& m) : m_(m) {}

    std::vector<finding> run() {
        superblock();
        bool any_configuration = false;
        for (const position& p : m_.positions) {
            if (p.kind == position_kind::configuration) configuration(p);
            if (p.kind == position_kind::file_list) file_list(p);
            if (p.kind == position_kind::unrecognised)
                add("unmarked-block",
                    format("no=%d: block %d carries no magic; an update may have been cut short",
                           p.slot, p.slot + 1));
            any_configuration = any_configuration || p.kind == position_kind::configuration;
        }
        if (!any_configuration) add("no-configuration", "the partition holds no configuration");
        for (const named_payload& n : payloads_)
            placement(n);
        overlaps();
        return std::move(found_);
    }

  private:
    struct named_payload {
        payload_ref payload;
        std::string name;
    };

    void add(const char* kind, std::string message) {
        found_.push_back({kind, std::move(message)});
    }

    void superblock() {
        if (m_.metadata_read < data_space_start)
            add("short-partition",
                format("the partition holds only %llu of the %llu bytes of its superblock and "
                       "block positions",
                       static_cast<unsigned long long>(m_.metadata_read),
                       static_cast<unsigned long long>(data_space_start)));
        if (m_.magic != sb_magic) {
            add("no-magic", "the superblock does not begin with the magic :BOOTFS:");
        } else if (m_.version != format_version) {
            add("wrong-version",
                format("the superblock's version is %u, not %u", m_.version, format_version));
        }
        if (has_line_feed(m_.device_id)) add("line-feed", "the device_id contains a line feed");
        if (fills(m_.device_id, sizeof(bootfs_sb::device_id)))
            add("invalid-name", "the device_id fills its 32 bytes without an ending zero");
    }

    // A text that fills its whole field has no ending zero: the compiler, which keeps one,
    // refuses it or cuts it, so an export of it would not compile to the same partition.
    static bool fills(const std::string& text, std::size_t field_size) {
        return text.size() == field_size;
    }

    void configuration(const position& p) {
        // The compiler trims a name as it reads it and refuses one that is then empty.
        if (p.name.empty())
            add("invalid-name", format("no=%d has an empty name", p.slot));
        else if (trimmed_as_read(p.name).empty())
            add("invalid-name", format("the name of no=%d is only blanks", p.slot));
        if (fills(p.name, sizeof(bootfs_conf::name)))
            add("invalid-name",
                format("the name of no=%d fills its 96 bytes without an ending zero", p.slot));
        if (has_line_feed(p.name))
            add("line-feed", format("the name of no=%d contains a line feed", p.slot));
        if (has_line_feed(p.boot_args))
            add("line-feed", format("the bootargs of no=%d contain a line feed", p.slot));
        std::map<const image_type*, int> count;
        for (const image_entry& i : p.images) {
            if (!i.row)
                add("unknown-type",
                    format("no=%d image %d has the unknown type 0x%08x", p.slot, i.entry, i.type));
            else
                ++count[i.row];
            if (i.row && i.has_other_bits())
                add("type-bits", format("no=%d image %d (%.*s) has the type 0x%08x: bits above its "
                                        "letter are set",
                                        p.slot, i.entry, static_cast<int>(i.row->conf_var.size()),
                                        i.row->conf_var.data(), i.type));
            payloads_.push_back({i.payload, image_name(p, i)});
        }
        for (const image_type& row : image_types) {
            int n = count[&row];
            if (n > 1)
                add("duplicate-type",
                    format("no=%d has %d %.*s images", p.slot, n,
                           static_cast<int>(row.conf_var.size()), row.conf_var.data()));
            if (n == 0 && !row.optional)
                add("missing-image",
                    format("no=%d has no %.*s image", p.slot, static_cast<int>(row.conf_var.size()),
                           row.conf_var.data()));
        }
        // A payload that runs past the end is judged by its placement alone.
        for (const image_entry& i : p.images)
            if (i.row && i.payload.end() <= m_.size) contents(p, i);
    }

    // An image that cannot boot as what its key says it is.
    void contents(const position& p, const image_entry& i) {
        auto problem = judge_image(*i.row, i.payload.data_len, i.content);
        if (!problem) return;
        std::string name = image_name(p, i);
        switch (problem->fault) {
        case content_fault::empty:
            add("empty-image", name + " is empty");
            break;
        case content_fault::not_a_device_tree:
            add("wrong-kind", name + " is not a flattened device tree");
            break;
        case content_fault::wrong_kind:
            add("wrong-kind", name + " is " + kind_with_article(problem->found));
            break;
        }
    }

    void file_list(const position& p) {
        for (const file_entry& f : p.files) {
            // While an update moves a list, two positions may list one file for a moment.
            auto same = file_names_.find(f.name);
            if (same != file_names_.end() && same->second.payload == f.payload) continue;
            std::string name = file_name(p, f);
            if (!is_plain_file_name(f.name))
                add("invalid-name", name + " is not a plain file name");
            if (fills(f.name, sizeof(bootfs_file::name)))
                add("invalid-name", name + " fills its 32 bytes without an ending zero");
            auto [first, fresh] = file_names_.emplace(f.name, listed_file{name, f.payload});
            if (!fresh) add("duplicate-name", name + " repeats the name of " + first->second.name);
            payloads_.push_back({f.payload, name});
        }
    }

    // An empty payload takes no room, so it can neither run past the end nor overlap.
    void placement(const named_payload& n) {
        const payload_ref& r = n.payload;
        if (r.data_len == 0) return;
        if (r.end() > m_.size)
            add("past-end",
                format("%s %s ends past the end of the partition (%llu bytes)", n.name.c_str(),
                       range(r).c_str(), static_cast<unsigned long long>(m_.size)));
        if (r.data_off < data_space_start)
            add("in-metadata",
                format("%s %s lies in the superblock and block positions, before %08llx",
                       n.name.c_str(), range(r).c_str(),
                       static_cast<unsigned long long>(data_space_start)));
    }

    // Entries that share one payload carry the same offset and length; any other meeting of two
    // ranges means that one payload's bytes are read as part of another. In order of their
    // offsets, each payload that starts before the furthest end reached so far is named with
    // the payload that reaches it: one finding per overlapping payload, not one per pair, which
    // for crossed entries would be millions.
    void overlaps() {
        std::vector<named_payload> distinct;
        for (const named_payload& n : payloads_)
            if (n.payload.data_len != 0) distinct.push_back(n);
        auto key = [](const named_payload& n) {
            return std::pair(n.payload.data_off, n.payload.data_len);
        };
        std::stable_sort(distinct.begin(), distinct.end(),
                         [&](const auto& a, const auto& b) { return key(a) < key(b); });
        distinct.erase(std::unique(distinct.begin(), distinct.end(),
                                   [&](const auto& a, const auto& b) { return key(a) == key(b); }),
                       distinct.end());
        const named_payload* reach = nullptr;
        for (const named_payload& n : distinct) {
            if (reach && n.payload.data_off < reach->payload.end())
                add("overlap",
                    format("%s %s overlaps %s %s", n.name.c_str(), range(n.payload).c_str(),
                           reach->name.c_str(), range(reach->payload).c_str()));
            if (!reach || n.payload.end() > reach->payload.end()) reach = &n;
        }
    }

    const partition_map& m_;
    std::vector<finding> found_;
    std::vector<named_payload> payloads_; // every entry's, in block and entry order
    struct listed_file {
        std::string name; // as findings name it
        payload_ref payload;
    };
    std::map<std::string, listed_file> file_names_;
};

} // namespace

std::vector<finding> find_faults(const partition_map& m) {
    return checker(m).run();
}

} // namespace bootfs
