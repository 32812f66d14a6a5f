#pragma once

// An update in place, as the format library plans it from the card and the layout a full write
// would give it, with the payloads' sources to copy from.

#include "bootfs/update_plan.h"
#include "cli/result.h"
#include "input/model.h"
#include "target/target.h"
#include "update/card.h"
#include "write/plan.h"

#include <cstdint>
#include <optional>
#include <string>

namespace conf {

// Whether the card holds a payload's bytes at a range, compared in full. A read that fails
// holds nothing, and is the failure of the plan that asked; after it nothing more is read.
class card_contents {
  public:
    explicit card_contents(const target& t) : card_(*t.device), name_(t.name) {}
    bool holds(const planned_payload& p, const bootfs::payload_range& r) const;
    // The first read that failed, as the run tells it.
    const std::optional<cli::error>& failure() const { return failure_; }

  private:
    os::device& card_;
    const std::string& name_; // the target's, for a read that fails
    mutable std::optional<cli::error> failure_;
};

// The update of a card: the layout it leaves and what the library planned to get there.
struct card_update {
    plan layout;                // the new layout: each payload where the update leaves it
    bootfs::update_plan change; // what is kept, written and switched, and what differs
    bool nothing_to_write() const { return change.nothing_to_write(); }
    bool stored(const planned_payload& p) const {
        return change.payloads[p.source->index].fate != bootfs::payload_fate::unnamed;
    }
    bool written(const planned_payload& p) const {
        return change.payloads[p.source->index].fate == bootfs::payload_fate::written;
    }
};

// Plans the update of the card from the layout a full write would give it. A block device's
// payloads must end within it; an image file grows. Where the payloads to write find no room,
// the configuration does not fit the card in place.
cli::result<card_update> plan_card_update(const model& m, plan whole, const card& c,
                                          const card_contents& contents, const target& t);

} // namespace conf
