/*
 * Turns the differences already worked out for an update into report lines, one for each in the
 * order of the list, and sums them up in a closing line and a return value. Nothing is compared
 * with the target or written to it here; all figures come from the card_update passed in.
 */
#include "update/card_check.h"

#include "bootfs/text.h"
#include "cli/report.h"

namespace conf {

namespace {

using bootfs::difference_kind;

// The kinds tied to a configuration or a position dereference d.at, so a difference of such a kind
// must have it set; the device_id, file and superblock lines do without it.
void print(const bootfs::difference& d, const std::string& target_name,
           const std::optional<other_board>& other) {
    // Cast to match %llu; only image_differs and file_differs print the two sizes.
    const auto was = static_cast<unsigned long long>(d.was);
    const auto now = static_cast<unsigned long long>(d.now);
    const char* key = d.what.c_str();
    switch (d.kind) {
    case difference_kind::device_id:
        // With other given, the line names both boards, the held one first; without it, only the
        // fact of a difference can be told.
        if (other)
            return cli::report("%s holds the boot partition of '%s', not of '%s'\n",
                               target_name.c_str(), shown(other->held).c_str(),
                               shown(other->own).c_str());
        return cli::report("device_id differs\n");
    case difference_kind::configuration_added:
        return cli::report("no=%d: new configuration\n", d.at->slot());
    case difference_kind::configuration_removed:
        return cli::report("no=%d: configuration removed\n", d.at->slot());
    case difference_kind::name:
        return cli::report("no=%d: name differs\n", d.at->slot());
    case difference_kind::boot_args:
        return cli::report("no=%d: bootargs differs\n", d.at->slot());
    case difference_kind::image_added:
        return cli::report("no=%d: %s added\n", d.at->slot(), key);
    case difference_kind::image_removed:
        return cli::report("no=%d: %s removed\n", d.at->slot(), key);
    case difference_kind::image_differs:
        return cli::report("no=%d: %s differs (%llu -> %llu bytes)\n", d.at->slot(), key, was, now);
    case difference_kind::file_added:
        return cli::report("files/%s is new\n", bootfs::escaped(d.what).c_str());
    case difference_kind::file_removed:
        return cli::report("files/%s is gone\n", bootfs::escaped(d.what).c_str());
    case difference_kind::file_differs:
        return cli::report("files/%s differs (%llu -> %llu bytes)\n",
                           bootfs::escaped(d.what).c_str(), was, now);
    case difference_kind::superblock:
        return cli::report("superblock differs\n");
    case difference_kind::position:
        return cli::report("position %d differs\n", d.at->block());
    case difference_kind::unmarked:
        return cli::report("position %d is unmarked\n", d.at->block());
    }
}

} // namespace

int report_differences(const card_update& u, const std::string& target_name,
                       const std::optional<other_board>& other) {
    for (const bootfs::difference& d : u.change.differences)
        print(d, target_name, other);
    // Both tests are needed: an empty list with something still to write falls through to the
    // totals and returns 1, and so does a listed difference that costs no bytes.
    if (u.change.differences.empty() && u.change.nothing_to_write()) {
        cli::report("%s is up to date\n", target_name.c_str());
        return 0;
    }
    // What an update would do, as the last line of a card that differs.
    cli::report("%llu bytes to write, %llu bytes to move, %u positions to switch\n",
                static_cast<unsigned long long>(u.change.bytes_written),
                static_cast<unsigned long long>(u.change.bytes_moved), u.change.positions_switched);
    return 1;
}

} // namespace conf
