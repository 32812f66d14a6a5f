/*
 * Compares a planned configuration with what a card holds, prints one line a difference and turns
 * the outcome into an exit status. The report goes from device_id through the configuration slots
 * to the files, pairing images by letter and files by name, and asks card_contents whether paired
 * payloads agree. Each step adds to one line counter, and changed blocks are named only while that
 * counter is still zero, so the order of the steps matters.
 */
#include "card_check.h"

#include "bootfs/image_types.h"
#include "bootfs/text.h"
#include "cli/report.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <map>
#include <string>

namespace conf {

namespace {

// The first entry of each letter, as a reader of the card takes it.
const bootfs::image_entry* entry_of(const bootfs::position& p, char letter) {
    for (const bootfs::image_entry& i : p.images)
        if (i.letter == letter) return &i;
    return nullptr;
}

const slot_image* image_of(const conf_slot& c, char letter) {
    for (const slot_image& i : c.images)
        if (static_cast<char>(i.type) == letter) return &i;
    return nullptr;
}

// The byte order of the compiler's file lists.
struct byte_order {
    bool operator()(const std::string& a, const std::string& b) const {
        // strcmp compares bytes as unsigned, so names with bytes from 0x80 up sort after ASCII
        // ones whether or not char is signed.
        return std::strcmp(a.c_str(), b.c_str()) < 0;
    }
};

// Keeps references to all it is given, which must outlive it. Nothing resets lines_, so a second
// report() would start from the old count.
class differences {
  public:
    differences(const model& m, const update_plan& u, const card& c, card_contents& contents,
                const std::string& target)
        : m_(m), u_(u), c_(c), contents_(contents), target_(target) {}

    int report() {
        device_id();
        for (std::size_t slot = 0; slot < m_.confs.size(); ++slot)
            configuration(static_cast<int>(slot));
        files();
        // Blocks that change though nothing above differs, such as file lists in other
        // positions than a full write gives them.
        if (lines_ == 0) {
            if (u_.superblock_changes) line("superblock differs");
            // The order counts positions from 1 and the map's vector from 0: position 3 is read at
            // index 2. Unrecognised positions are left to the loop below, or they would be named
            // twice.
            for (int position : u_.order)
                if (c_.map.positions[static_cast<std::size_t>(position - 1)].kind !=
                    bootfs::position_kind::unrecognised)
                    line("position %d differs", position);
        }
        for (const bootfs::position& p : c_.map.positions)
            if (p.kind == bootfs::position_kind::unrecognised)
                line("position %d is unmarked", p.slot + 1);
        // An unmarked position has counted as a line too, so a card with one is not up to date
        // even when the plan writes nothing. A plan that writes gives 1 even if no line was
        // printed.
        if (lines_ != 0 || !u_.nothing_to_write()) return 1;
        cli::report("%s is up to date\n", target_.c_str());
        return 0;
    }

  private:
    // The attribute counts the hidden this as argument 1, which makes the format 2 and the first
    // value 3.
    void line(const char* format, ...) __attribute__((format(printf, 2, 3))) {
        va_list args;
        va_start(args, format);
        // A longer line is cut to 255 characters and still ends in a zero.
        char text[256];
        std::vsnprintf(text, sizeof text, format, args);
        va_end(args);
        cli::report("%s\n", text);
        ++lines_;
    }

    bool holds(const planned_payload& p, const bootfs::payload_ref& r) {
        return contents_.holds(p, r);
    }

    void device_id() {
        if (c_.map.device_id != m_.device_id.value_or("")) line("device_id differs");
    }

    void configuration(int slot) {
        const conf_slot& now = m_.confs[static_cast<std::size_t>(slot)];
        const bootfs::position& was = c_.map.positions[static_cast<std::size_t>(slot)];
        bool on_card = was.kind == bootfs::position_kind::configuration;
        // A slot used on one side only gets this single line; its name, bootargs and images are
        // not compared.
        if (now.used && !on_card) return line("no=%d: new configuration", slot);
        if (!now.used && on_card) return line("no=%d: configuration removed", slot);
        if (!now.used) return;
        // The card holds what fits its fields.
        if (was.name != now.name.substr(0, sizeof(bootfs::bootfs_conf::name) - 1))
            line("no=%d: name differs", slot);
        // Bootargs of 2000 bytes are compared by their first 1847, or a value that was cut when
        // written would be reported as different on every run.
        if (was.boot_args != now.bootargs.substr(0, sizeof(bootfs::bootfs_conf::boot_args) - 1))
            line("no=%d: bootargs differs", slot);
        for (const bootfs::image_type& row : bootfs::image_types) {
            const slot_image* image = image_of(now, row.type);
            const bootfs::image_entry* entry = entry_of(was, row.type);
            const std::string key(row.conf_var);
            if (image && !entry) line("no=%d: %s added", slot, key.c_str());
            if (!image && entry) line("no=%d: %s removed", slot, key.c_str());
            if (image && entry && !holds(u_.layout.of(*image->payload), entry->payload))
                line("no=%d: %s differs", slot, key.c_str());
        }
    }

    void files() {
        std::map<std::string, const planned_payload*, byte_order> now;
        const bootfs::positions_plan& positions = u_.layout.positions;
        for (const bootfs::position_plan& p : positions.positions)
            for (std::size_t j = 0; j < p.n_files; ++j) {
                // A position lists a run of the model's files: first_file 16 with n_files 3 takes
                // files 16, 17 and 18.
                const listed_file& f = m_.files[p.first_file + j];
                now.emplace(f.name, &u_.layout.of(*f.payload));
            }
        // As above, emplace leaves an existing entry alone, so the first of several equal names is
        // the one compared.
        std::map<std::string, bootfs::payload_ref, byte_order> was;
        for (const bootfs::position& p : c_.map.positions)
            for (const bootfs::file_entry& f : p.files)
                was.emplace(f.name, f.payload);
        // Bit 1 marks a name in the plan and bit 2 one on the card, so 3 means both; a new entry
        // starts at 0. The map merges both sides into one sorted list.
        std::map<std::string, int, byte_order> names;
        for (const auto& [name, p] : now)
            names[name] |= 1;
        for (const auto& [name, r] : was)
            names[name] |= 2;
        for (const auto& [name, where] : names) {
            const std::string shown = bootfs::escaped(name);
            if (where == 1) line("files/%s is new", shown.c_str());
            if (where == 2) line("files/%s is gone", shown.c_str());
            // Only a name found on both sides may reach these lookups: operator[] would insert a
            // null pointer for a name missing from now, and it is dereferenced here.
            if (where == 3 && !holds(*now[name], was[name]))
                line("files/%s differs", shown.c_str());
        }
    }

    const model& m_;
    const update_plan& u_;
    const card& c_;
    card_contents& contents_;
    const std::string& target_;
    unsigned lines_ = 0;
};

} // namespace

int report_differences(const model& m, const update_plan& u, const card& c, card_contents& contents,
                       const std::string& target_name) {
    return differences(m, u, c, contents, target_name).report();
}

} // namespace conf
