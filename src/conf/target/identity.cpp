/*
 * Compares the device_id a target holds with the configuration's and acts on a difference: an
 * update is refused unless forced, a full write only warns. Both checks go through other_board_of,
 * so they agree on what another board is. set_device_id changes the model they compare against, so
 * it has to run before them to count.
 */
#include "target/identity.h"

#include "bootfs/layout.h"
#include "bootfs/text_field.h"
#include "cli/report.h"
#include "input/read_error.h"

namespace conf {

std::optional<other_board> other_board_of(const std::string& held, const model& m) {
    // A configuration without an id, or with an empty one, matches every card. The optional is
    // tested before it is dereferenced.
    if (held.empty() || !m.device_id || m.device_id->empty() || held == *m.device_id)
        return std::nullopt;
    return other_board{held, *m.device_id};
}

cli::result<> set_device_id(model& m, const std::string& id) {
    if (id.size() > device_id_max)
        return cli::failure("ERROR: --device-id '%s' is too long (max 31 chars)\n",
                            shown(id).c_str());
    // An export writes it as a boot.conf line, which compiles again to the same bytes.
    if (id.find_first_of("\n\r") != std::string::npos)
        return cli::failure("ERROR: --device-id '%s' holds a line feed or a carriage return\n",
                            shown(id).c_str());
    auto blank = [](char c) { return c == ' ' || c == '\t'; };
    // The empty test comes first because front() and back() need at least one character; an empty
    // id is accepted.
    if (!id.empty() && (blank(id.front()) || blank(id.back())))
        return cli::failure("ERROR: --device-id '%s' begins or ends with a blank, which a "
                            "boot.conf line drops\n",
                            shown(id).c_str());
    m.device_id = id;
    return {};
}

cli::result<> refuse_other_board(const std::string& held, const model& m, const target& t,
                                 bool force) {
    if (force) return {};
    if (auto other = other_board_of(held, m))
        return cli::failure("ERROR: %s holds the boot partition of '%s', not of '%s'; add --force "
                            "to update it anyway\n",
                            t.name.c_str(), shown(other->held).c_str(), shown(other->own).c_str());
    return {};
}

cli::result<> warn_other_board(const model& m, const target& t) {
    // What the target held before: a device's own bytes, or the image file being replaced.
    os::device* held = t.block() ? t.device.get() : t.old_device.get();
    // No old contents, so there is nothing to compare.
    if (!held) return {};
    bootfs::block_bytes block{};
    os::read_result r = held->read_at(block.data(), block.size(), 0);
    if (r.error != 0) return read_error(t.name, r.error);
    // A target shorter than one block or without the superblock magic names no board; testing this
    // first keeps unrelated bytes from being read as a device_id.
    if (r.done < block.size() || !bootfs::has_magic(block, bootfs::sb_magic)) return {};
    const auto sb = bootfs::record_from<bootfs::bootfs_sb>(block);
    if (auto other = other_board_of(std::string(bootfs::read_text_field(sb.device_id)), m))
        cli::warn("WARNING: %s held the boot partition of '%s'\n", t.name.c_str(),
                  shown(other->held).c_str());
    return {};
}

} // namespace conf
