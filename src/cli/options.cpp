/*
 * Splits a command line into flags and operands. The arguments are walked twice: a first pass
 * finds the status a refusal would carry, then the main pass sets flags through their pointers,
 * collects operands and stops at the first refusal, help or version. Both passes must agree on
 * which arguments are options and which are consumed as another option's value.
 */
#include "cli/options.h"

#include "cli/report.h"

#include <cstring>
#include <string>

namespace cli {

namespace {

// arg must begin with '-' and have a second character, which callers check first; arg[2] is then
// at worst the terminator. Short options match only alone, so -lv is not -l.
bool is(const char* arg, const char* long_name, char short_name) {
    return std::strcmp(arg, long_name) == 0 ||
           (short_name != 0 && arg[1] == short_name && arg[2] == '\0');
}

// The argument of `--name=value`, or null.
const char* attached_argument(const char* arg, const flag& f) {
    std::size_t n = std::strlen(f.long_name);
    // `--depfile=x` gives "x", and `--depfile=` gives an empty string rather than null, which lets
    // the parser refuse it instead of taking the next argument. Testing for '=' right after the
    // name keeps `--depfiles=x` from matching.
    return f.argument && std::strncmp(arg, f.long_name, n) == 0 && arg[n] == '=' ? arg + n + 1
                                                                                 : nullptr;
}

const flag* find_flag(const char* arg, std::span<const flag> flags) {
    for (const flag& f : flags)
        if (is(arg, f.long_name, f.short_name) || attached_argument(arg, f)) return &f;
    return nullptr;
}

bool takes_next(const char* arg, const flag& f) {
    return f.argument && !attached_argument(arg, f);
}

// The status that a refusal of this command line exits with, whatever it refuses.
int usage_status(int ac, char** av, std::span<const flag> flags) {
    int status = 1;
    for (int i = 1; i < ac && std::strcmp(av[i], "--") != 0; ++i) {
        if (av[i][0] != '-' || av[i][1] == '\0') continue;
        const flag* f = find_flag(av[i], flags);
        if (!f) continue;
        // Where several flags carry a status, the last one given wins.
        if (f->usage_status != 0) status = f->usage_status;
        // Skips the value, so that in `--depfile --check` the second word is a file name and does
        // not set the status.
        if (takes_next(av[i], *f)) ++i;
    }
    return status;
}

error refusal(const std::string& msg, const program_usage& program, int status) {
    error e = usage_error(msg.c_str(), program);
    e.status = status;
    return e;
}

void print_help(const program_usage& program, std::span<const flag> flags) {
    report("Usage: %s\n\n%s\n\nOptions:\n", program.synopsis, program.summary);
    for (const flag& f : flags) {
        // Four spaces are as wide as "-l, ", which lines up the long names.
        std::string names = f.short_name ? std::string("-") + f.short_name + ", " : "    ";
        names += f.long_name;
        if (f.argument) names = names + " " + f.argument_name;
        report("  %-19s%s\n", names.c_str(), f.help);
    }
    report("  %-19s%s\n", "-h, --help", "print this help and exit");
    report("  %-19s%s\n", "-V, --version", "print the version and exit");
    report("  %-19s%s\n", "    --", "end the options: every argument after it is an operand");
    report("\nExample: %s %s\n", program.name, program.example);
}

} // namespace

result<command_line> parse_command_line(int ac, char** av, const program_usage& program,
                                        std::span<const flag> flags) {
    // Found before parsing, because the refused argument may come first: in `--bogus --check` the
    // status is still that of --check.
    const int status = usage_status(ac, av, flags);
    command_line line;
    bool options_ended = false;
    for (int i = 1; i < ac; ++i) {
        const char* arg = av[i];
        if (options_ended || arg[0] != '-' || arg[1] == '\0') {
            line.operands.push_back(arg);
        } else if (std::strcmp(arg, "--") == 0) {
            options_ended = true;
        } else if (is(arg, "--help", 'h')) {
            // Acts at once: flags before it are already set, and what follows it is not examined.
            print_help(program, flags);
            line.done = finish_report(program.name) ? 0 : 1; // the help is all it does
            return line;
        } else if (is(arg, "--version", 'V')) {
            report("%s %s\n", program.name, KELVO_VERSION_STRING);
            line.done = finish_report(program.name) ? 0 : 1;
            return line;
        } else {
            const flag* known = find_flag(arg, flags);
            if (known == nullptr)
                return refusal("unknown option '" + std::string(arg) + "'", program, status);
            if (!known->argument) {
                *known->value = true;
            } else if (const char* value = attached_argument(arg, *known); value && *value) {
                *known->argument = value;
            } else if (!value && i + 1 < ac) {
                *known->argument = av[++i];
            } else {
                // Reached by `--depfile` as the last argument and by `--depfile=` with nothing
                // after it.
                return refusal(std::string(known->long_name) + " needs an argument", program,
                               status);
            }
        }
    }
    return line;
}

error usage_error(const char* msg, const program_usage& program) {
    // The text goes through "%s" because it can quote the user's argument, where a percent sign
    // must not act as a conversion.
    return failure("%s", ("ERROR: " + std::string(msg) + "\nUsage: " + program.synopsis +
                          "\n\nExample: " + program.name + " " + program.example + "\n")
                             .c_str());
}

} // namespace cli
