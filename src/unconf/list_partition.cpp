#include "list_partition.h"

#include "findings.h"
#include "list_report.h"
#include "os/report.h"
#include "partition_map.h"

namespace unconf {

int list_partition(const char* blk_dev, bool json) {
    const partition_map m = read_partition_map(blk_dev);
    const std::vector<finding> findings = find_faults(m);
    if (json)
        print_json(m, findings);
    else
        print_text(m, findings);
    os::finish_report("kelvo-unconf");
    return findings.empty() ? 0 : 1;
}

} // namespace unconf
