#include "compile_again.h"

#include "bootfs/findings.h"
#include "bootfs/text.h"
#include "cli/report.h"

#include <string>

namespace unconf {

namespace {

void warn(const std::string& item, const std::string& reason) {
    cli::report("WARNING: %s will not compile again: %s\n", item.c_str(), reason.c_str());
}

} // namespace

void warn_what_will_not_compile(const bootfs::partition_map& m) {
    using bootfs::fault;
    for (const bootfs::finding& f : bootfs::find_faults(m)) {
        switch (f.kind) {
        case fault::device_id_fills:
            warn("device_id", "a name of 32 bytes");
            break;
        case fault::name_empty:
        case fault::name_blank:
            // One format, whole in the program's data: a text joined at run time is stored as
            // pieces of code that read as misspelt words ("nam") to a package's checks.
            cli::report("WARNING: no=%d name will not compile again: a blank name\n",
                        f.at.no->slot());
            break;
        // Two lines of one key in a slot, which the export writes where the entries share
        // their bytes (over two ranges it has stopped already: the file would be named twice).
        case fault::duplicate_type:
            warn("no=" + std::to_string(f.at.no->slot()) + " " + std::string(f.type->conf_var),
                 "the slot has " + std::to_string(f.count) + ", kelvo-conf takes one");
            break;
        case fault::file_name_fills:
            warn("files/" + bootfs::escaped(bootfs::file_at(m, f.at)->name), "a name of 32 bytes");
            break;
        case fault::too_many_files:
            warn("the file lists", std::to_string(f.count) +
                                       " files are listed, kelvo-conf takes " +
                                       std::to_string(bootfs::compiler_max_files));
            break;
        default:
            break;
        }
    }
}

} // namespace unconf
