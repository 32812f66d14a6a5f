#pragma once

// A Make rule for build systems (`kelvo-conf --depfile card.d conf card.img`): the target before
// the colon, every file the run read after it, so that Make, Ninja or Meson run the compiler
// again when any of them changes.

#include "cli/result.h"
#include "input/model.h"

#include <string>
#include <vector>

namespace conf {

struct depfile_rule {
    std::string target;              // as given on the command line
    std::vector<std::string> inputs; // resolved, each once
};

// boot.conf, every payload file in registration order, then the configuration directory and
// its files/, whose times change when a file is added or removed.
depfile_rule depfile_rule_of(const model& m, const std::string& conf_dir, const char* blk_dev);

// Refuses, before anything is written, a depfile that shares storage with the target or an
// input (by the storage rule, or where neither exists yet, by where their links lead and by
// their directory), is no regular file, or a rule with a path that holds a byte that a depfile
// reader would misread.
cli::result<> refuse_depfile(const char* depfile, const depfile_rule& rule, const model& m);

// Writes the rule into a new file beside the depfile and renames it over, so that a reader
// never sees half a rule. A depfile that the target became once it was written is refused.
cli::result<> write_depfile(const char* depfile, const depfile_rule& rule);

} // namespace conf
