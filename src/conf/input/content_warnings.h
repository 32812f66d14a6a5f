#pragma once

#include "input/model.h"
#include "input/payload_survey.h"

#include <vector>

namespace conf {

// Warns of every image that cannot boot as what its key says (an empty kernel, a device tree
// that is none, a firmware image that is a kernel), in slot order and, within a slot, in the
// order of its images; and of a boot.conf that defines no configuration at all.
void warn_about_contents(const model& m, const std::vector<planned_payload>& payloads);

} // namespace conf
