#pragma once

// An update in place: which payloads the card holds already, where the others go, and which
// blocks change. Nothing the card's current entries name is ever given to a new payload.

#include "card.h"
#include "model.h"
#include "plan.h"
#include "target.h"

#include <cstdint>
#include <map>
#include <tuple>
#include <vector>

namespace conf {

// Whether the card holds a payload's bytes at a range, compared in full and remembered.
class card_contents {
  public:
    explicit card_contents(os::device& card) : card_(card) {}
    bool holds(const planned_payload& p, const bootfs::payload_ref& r);

  private:
    os::device& card_;
    std::map<std::tuple<std::size_t, std::uint32_t, std::uint32_t>, bool> known_;
};

struct update_plan {
    plan layout;            // the new layout, with each payload written or kept
    std::vector<int> order; // the block positions to switch, in the order to switch them
    bool superblock_changes;
    unsigned blocks_changed;     // of the 33
    std::uint64_t bytes_written; // over the distinct payloads written
    std::uint64_t bytes_total;   // over the distinct payloads of the new layout
    std::uint64_t data_end;      // the highest end of a payload written, or 0
    bool nothing_to_write() const { return bytes_written == 0 && blocks_changed == 0; }
};

// Plans the update of the card from the layout a full write would give it. A block device's
// payloads must end within it; an image file grows. Ends the run where the payloads to write
// find no room.
update_plan plan_update(const model& m, plan whole, const card& c, card_contents& contents,
                        const target& t);

} // namespace conf
