/*
 * Turns three signals into a number that the run polls. The scope saves the old actions when it is
 * built and restores them when destroyed, so it must exist before catch_interruptions or
 * ignore_interruptions replaces them.
 */
#include "cli/interrupt.h"

#include <cstddef>
#include <iterator>

namespace cli {

namespace {

volatile std::sig_atomic_t noted = 0;

void note(int signal) {
    // The first signal is kept: a SIGTERM after a SIGINT changes nothing.
    if (noted == 0) noted = signal;
}

constexpr int signals[] = {SIGINT, SIGTERM, SIGHUP};

void handle_with(void (*handler)(int)) {
    struct sigaction action {};
    action.sa_handler = handler;
    action.sa_flags = SA_RESTART;
    sigemptyset(&action.sa_mask);
    for (int s : signals)
        sigaction(s, &action, nullptr);
}

} // namespace

void catch_interruptions() {
    handle_with(note);
}

int interruption() {
    return noted;
}

// A signal noted before this call stays visible through interruption().
void ignore_interruptions() {
    handle_with(SIG_IGN);
}

interruptions_scope::interruptions_scope() {
    static_assert(std::size(signals) == 3, "one saved action each");
    for (std::size_t i = 0; i < std::size(signals); ++i)
        sigaction(signals[i], nullptr, &saved_[i]);
    noted = 0;
}

interruptions_scope::~interruptions_scope() {
    for (std::size_t i = 0; i < std::size(signals); ++i)
        sigaction(signals[i], &saved_[i], nullptr);
}

} // namespace cli
