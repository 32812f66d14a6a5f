#pragma once

// Which board a card belongs to: the device_id of its superblock, against the configuration's.

#include "cli/result.h"
#include "input/model.h"
#include "target/target.h"

#include <optional>
#include <string>

namespace conf {

// The device_id of a card and of a configuration where both have one and they differ: the card
// holds another board's boot partition. A card without a device_id is no other board's.
struct other_board {
    std::string held; // the card's
    std::string own;  // the configuration's
};
std::optional<other_board> other_board_of(const std::string& held, const model& m);

// The device_id given on the command line, in place of boot.conf's: a production line writes
// one configuration onto many cards, each with its own. Refused where a boot.conf line could
// not hold it, so that an export of the card compiles again.
cli::result<> set_device_id(model& m, const std::string& id);

// An update of another board's card, which holds the device_id held, is refused before any
// write, unless forced.
cli::result<> refuse_other_board(const std::string& held, const model& m, const target& t,
                                 bool force);

// A full write goes on over another board's card, and says so.
cli::result<> warn_other_board(const model& m, const target& t);

} // namespace conf
