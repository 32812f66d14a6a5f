#pragma once

// What a program prints on standard output while it works. Standard output may be a pipe that
// closes early (`| head`) or a full disk: that loses the report, never the work, and the
// program says so on standard error once its work is complete.

namespace os {

// Run first. A standard descriptor that the caller closed (`>&-`) would be reused by the next
// file opened, the target or boot.conf, and the report would be written into it: each closed
// one is held by /dev/null, opened read-only, so that writing to it still fails as it did.
void hold_standard_descriptors();

// A closed pipe then fails the write with EPIPE instead of killing the program.
void ignore_sigpipe();

// Prints to standard output, remembering the first failure.
void report(const char* format, ...) __attribute__((format(printf, 1, 2)));

// Flushes standard output and, if any of the report was lost, prints
// "<program>: the report could not be written: <error>" to standard error.
void finish_report(const char* program);

} // namespace os
