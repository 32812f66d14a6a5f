#pragma once

// The command-line conventions both programs share: --help, --version, "--" to end the
// options, and a refusal of any option a program does not know, so that a mistyped option is
// never taken for a path to write.

#include "cli/result.h"

#include <optional>
#include <span>
#include <vector>

namespace cli {

struct flag {
    const char* long_name; // "--verify"
    char short_name;       // 'l' for -l, or 0
    const char* help;      // its line in --help
    bool* value;           // set when the option is given, or null for one with an argument
    // Of an option with an argument (`--depfile FILE` or `--depfile=FILE`): where it goes, and
    // its name in --help.
    const char** argument = nullptr;
    const char* argument_name = nullptr;
    // Where not 0: a refusal of a command line that gives this option exits with it, so that
    // a form of the run whose 1 means an answer (--check's "differs") never reads as one.
    int usage_status = 0;
};

struct program_usage {
    const char* name;     // the command, as usage lines show it
    const char* synopsis; // every form of the command line, one a line, as after "Usage: "
    const char* summary;  // what the program does, for --help
    const char* example;  // the arguments of the example
};

struct command_line {
    std::vector<const char*> operands; // the other arguments, in order
    // Where set, the run is over: the help or the version was printed, and the run exits with
    // this status.
    std::optional<int> done;
};

// Sets the flags given anywhere before "--" and returns the other arguments in order. --help
// and --version print to standard output and end the run with 0; an unknown option is refused
// with "ERROR: unknown option '<arg>'" and the usage, as an option without its argument is
// ("ERROR: --depfile needs an argument"), with the status 1, or the usage_status of a flag the
// command line gives before "--". "-" alone is an operand.
result<command_line> parse_command_line(int ac, char** av, const program_usage& program,
                                        std::span<const flag> flags);

// "ERROR: <msg>", the program's usage (every form it has), an empty line and its example: a
// refusal of the command line, which fails the run.
error usage_error(const char* msg, const program_usage& program);

} // namespace cli
