#pragma once

// Which board a card belongs to: the device_id of its superblock, against the configuration's.

#include "input/model.h"
#include "target/target.h"
#include "update/card.h"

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
void set_device_id(model& m, const std::string& id);

// An update of another board's card is refused before any write, unless forced.
void refuse_other_board(const card& c, const model& m, const target& t, bool force);

// A full write goes on over another board's card, and says so.
void warn_other_board(const model& m, const target& t);

} // namespace conf
