#include "list_partition.h"

#include "bootfs/findings.h"
#include "cli/report.h"
#include "list_report.h"
#include "partition.h"
#include "read_map.h"

namespace unconf {

cli::result<int> list_partition(const char* blk_dev, bool json, const os::device_wrapper& wrap) {
    const auto part = open_partition(blk_dev, wrap);
    if (!part) return part.error();
    // Without a size there is no end to measure the payloads against.
    if (part->end == no_known_end)
        return cli::failure("ERROR: %s is neither a block device nor a regular file\n", blk_dev);
    const auto m = read_map_for_listing(*part);
    if (!m) return m.error();
    const std::vector<bootfs::finding> findings = bootfs::find_faults(*m);
    payload_hashes hashes(*part);
    kernel_versions versions(*part);
    const auto printed =
        json ? print_json(*m, findings, hashes, versions) : print_text(*m, findings, versions);
    if (!printed) return printed.error();
    // The listing is all the work there is: one that did not reach its reader is a failure.
    if (!cli::finish_report("kelvo-unconf")) return 1;
    return findings.empty() ? 0 : 1;
}

} // namespace unconf
