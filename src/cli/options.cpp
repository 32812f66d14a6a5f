#include "cli/options.h"

#include "cli/fail.h"
#include "cli/print.h"
#include "cli/report.h"

#include <cstring>
#include <string>

namespace cli {

namespace {

bool is(const char* arg, const char* long_name, char short_name) {
    return std::strcmp(arg, long_name) == 0 ||
           (short_name != 0 && arg[1] == short_name && arg[2] == '\0');
}

void print_help(const program_usage& program, std::span<const flag> flags) {
    report("Usage: %s\n\n%s\n\nOptions:\n", program.synopsis, program.summary);
    for (const flag& f : flags) {
        std::string names = f.short_name ? std::string("-") + f.short_name + ", " : "    ";
        report("  %-17s%s\n", (names + f.long_name).c_str(), f.help);
    }
    report("  %-17s%s\n", "-h, --help", "print this help and exit");
    report("  %-17s%s\n", "-V, --version", "print the version and exit");
    report("  %-17s%s\n", "    --", "end the options: every argument after it is an operand");
    report("\nExample: %s %s\n", program.name, program.example);
}

} // namespace

std::vector<const char*> parse_command_line(int ac, char** av, const program_usage& program,
                                            std::span<const flag> flags) {
    std::vector<const char*> operands;
    bool options_ended = false;
    for (int i = 1; i < ac; ++i) {
        const char* arg = av[i];
        if (options_ended || arg[0] != '-' || arg[1] == '\0') {
            operands.push_back(arg);
        } else if (std::strcmp(arg, "--") == 0) {
            options_ended = true;
        } else if (is(arg, "--help", 'h')) {
            print_help(program, flags);
            exit_program(finish_report(program.name) ? 0 : 1); // the help is all it does
        } else if (is(arg, "--version", 'V')) {
            report("%s %s\n", program.name, KELVO_VERSION_STRING);
            exit_program(finish_report(program.name) ? 0 : 1);
        } else {
            const flag* known = nullptr;
            for (const flag& f : flags)
                if (is(arg, f.long_name, f.short_name)) known = &f;
            if (known == nullptr)
                usage(("unknown option '" + std::string(arg) + "'").c_str(), program);
            *known->value = true;
        }
    }
    return operands;
}

} // namespace cli
