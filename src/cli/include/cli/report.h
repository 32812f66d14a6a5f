#pragma once

// What a program prints on standard output while it works. Standard output may be a pipe that
// closes early (`| head`) or a full disk: that loses the report, never the work, and the
// program says so on standard error once its work is complete.

#include "cli/result.h"
#include "os/storage.h"

namespace cli {

// Run first, at the start of each run: what the report remembers (a lost report, the warnings
// counted) starts anew, as it does in a new process.
// A standard descriptor that the caller closed (`>&-`) would be reused by the next file opened,
// the target or boot.conf, and the report would be written into it: each closed one is held by
// /dev/null, opened read-only, so that writing to it still fails as it did. And SIGPIPE is
// ignored before anything is printed, the usage included: a closed pipe then fails the write
// with EPIPE instead of killing the program.
result<> start_run();

// Which of standard output and standard error shares the storage s, as with
// `kelvo-conf conf boot.img >boot.img`, or a loop device over boot.img, or the whole disk of a
// partition: STDOUT_FILENO, STDERR_FILENO (only where standard output does not), or 0 for
// neither. Each that does is replaced by /dev/null opened read-only, so that writing the report
// or a message cannot reach the storage, and a message printed after it goes to the other
// stream.
result<int> release_standard_outputs_sharing(const os::storage& s);

// Prints to standard output, remembering the first failure.
void report(const char* format, ...) __attribute__((format(printf, 1, 2)));

// Prints a line that begins "WARNING: " as report does, and counts it.
void warn(const char* format, ...) __attribute__((format(printf, 1, 2)));

// How many warnings were printed.
unsigned warnings();

// Flushes standard output and, if any of the report was lost, prints
// "<program>: the report could not be written: <error>" to standard error. Returns whether the
// whole report was written.
bool finish_report(const char* program);

} // namespace cli
