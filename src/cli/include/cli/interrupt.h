#pragma once

// Ctrl-C, a terminal that hangs up, or a kill: the run stops where it can say what it leaves.

#include <csignal>

namespace cli {

// From now on SIGINT, SIGTERM and SIGHUP are noted instead of ending the process; the run asks
// interruption() where it can stop. Calls the signals interrupt are restarted.
void catch_interruptions();

// The signal noted since, or 0.
int interruption();

// From now on the three signals are ignored: the run is past the point where stopping would
// leave less than finishing.
void ignore_interruptions();

// Held by a program's driver for the whole run: a signal noted by an earlier run in the process
// is forgotten, and what the three signals did before the run they do again after it.
class interruptions_scope {
  public:
    interruptions_scope();
    interruptions_scope(const interruptions_scope&) = delete;
    interruptions_scope& operator=(const interruptions_scope&) = delete;
    ~interruptions_scope();

  private:
    struct sigaction saved_[3];
};

} // namespace cli
