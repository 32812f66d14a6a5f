/*
 * Passes each image of the used slots, with its surveyed length and stored form, to judge_image
 * and words the problem it returns as a warning. Nothing here ends the run or changes the model.
 */
#include "input/content_warnings.h"

#include "bootfs/content_rules.h"
#include "bootfs/text.h"
#include "cli/report.h"

#include <string>

namespace conf {

void warn_about_contents(const model& m, const std::vector<planned_payload>& payloads) {
    bool any_configuration = false;
    for (const conf_slot& c : m.confs) {
        if (!c.used) continue;
        any_configuration = true;
        for (const slot_image& image : c.images) {
            // The lookup result is dereferenced unchecked, so an image's type must be a letter
            // from the image type table, as the reader of the configuration stores it.
            const bootfs::image_type& row = *bootfs::find_type(static_cast<char>(image.type));
            // Payloads are found by index, so the vector must keep the model's numbering: an image
            // whose payload has index 4 is judged by payloads[4].
            const planned_payload& p = payloads[image.payload->index];
            auto problem = bootfs::judge_image(row, p.length, p.stored);
            if (!problem) continue;
            const std::string key(row.conf_var);
            const std::string path = shown(image.path);
            switch (problem->fault) {
            case bootfs::content_fault::empty:
                cli::warn("WARNING: no=%d: %s '%s' is empty\n", c.no.slot(), key.c_str(),
                          path.c_str());
                break;
            case bootfs::content_fault::not_a_device_tree:
                cli::warn("WARNING: no=%d: %s '%s' is not a flattened device tree\n", c.no.slot(),
                          key.c_str(), path.c_str());
                break;
            case bootfs::content_fault::wrong_kind:
                cli::warn("WARNING: no=%d: %s '%s' is %s\n", c.no.slot(), key.c_str(), path.c_str(),
                          bootfs::kind_with_article(problem->found));
                break;
            }
        }
    }
    // Unused slots do not count, however many the model holds.
    if (!any_configuration)
        cli::warn("WARNING: %s defines no configuration\n", shown(m.boot_conf_path).c_str());
}

} // namespace conf
