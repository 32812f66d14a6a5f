#pragma once

// An update in place, as the format library plans it from the card and the layout a full write
// would give it, with the payloads' sources to copy from.

#include "bootfs/update_plan.h"
#include "input/model.h"
#include "target/target.h"
#include "update/card.h"
#include "write/plan.h"

#include <cstdint>
#include <string>

namespace conf {

// Whether the card holds a payload's bytes at a range, compared in full.
class card_contents {
  public:
    explicit card_contents(const target& t) : card_(*t.device), name_(t.name) {}
    bool holds(const planned_payload& p, const bootfs::payload_range& r) const;

  private:
    os::device& card_;
    const std::string& name_; // the target's, for a read that fails
};

struct update_plan {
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
// payloads must end within it; an image file grows. Ends the run where the payloads to write
// find no room.
update_plan plan_update(const model& m, plan whole, const card& c, const card_contents& contents,
                        const target& t);

} // namespace conf
