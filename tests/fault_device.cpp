/*
 * Turns rule text into device_rule values and applies them to the calls a fault_device passes to
 * the device it wraps. Each forwarded operation here first traces itself, then asks meet() whether
 * a rule applies, and reaches the inner device only if no error comes back. Tracing comes first so
 * that a call that is then failed or killed is still listed. The rules carry their own match
 * counters, so the outcome of a call depends on the calls made before it.
 */
#include "fault_device.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <sys/wait.h>
#include <unistd.h>

namespace kt {

namespace {

const char* const calls[] = {"read",  "write", "copy",     "copy-file",
                             "flush", "sync",  "truncate", "drop-cache"};
// The calls that meet() is given an offset for; parse_rule() accepts +OFF with these alone.
const char* const calls_at_offsets[] = {"read", "write", "copy", "copy-file"};

// The list is taken by reference so that it stays an array the loop can walk, whatever its length.
bool one_of(const std::string& name, const auto& list) {
    for (const char* c : list)
        if (name == c) return true;
    return false;
}

// Gives 0 for a name that is neither in the table nor all digits, which parse_rule() rejects along
// with a literal 0.
int errno_named(const std::string& name) {
    static const struct {
        const char* name;
        int value;
    } names[] = {{"EIO", EIO},       {"ENOSPC", ENOSPC}, {"EINVAL", EINVAL}, {"EROFS", EROFS},
                 {"EBADF", EBADF},   {"EPERM", EPERM},   {"EACCES", EACCES}, {"EXDEV", EXDEV},
                 {"ENOSYS", ENOSYS}, {"EINTR", EINTR},   {"EAGAIN", EAGAIN}, {"ENOMEM", ENOMEM}};
    for (const auto& n : names)
        if (name == n.name) return n.value;
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) return 0;
    return std::atoi(name.c_str());
}

// Whole decimal numbers only: "#2+0" must not pass for "#2" with the rest lost.
bool decimal(const std::string& digits, std::uint64_t& value) {
    // Eighteen digits always fit in 64 bits, so strtoull cannot overflow.
    if (digits.empty() || digits.size() > 18 ||
        digits.find_first_not_of("0123456789") != std::string::npos)
        return false;
    value = std::strtoull(digits.c_str(), nullptr, 10);
    return true;
}

// Takes the text apart from the right: the action after the last colon, then #n, then +OFF, which
// leaves the call names. "write+0#2:EIO" gives EIO, nth 2, offset 0 and the call "write". The
// lambda bad() always throws, so nothing after it runs on unreadable text.
device_rule parse_rule(const std::string& text) {
    auto bad = [&text] { throw std::invalid_argument("cannot read the rule '" + text + "'"); };
    std::size_t colon = text.rfind(':');
    if (colon == std::string::npos) bad();
    std::string key = text.substr(0, colon), action = text.substr(colon + 1);
    device_rule r;
    if (action == "kill")
        r.action = device_rule::kill;
    else if (action == "run")
        r.action = device_rule::run;
    else if ((r.error = errno_named(action)) <= 0)
        bad();
    if (std::size_t hash = key.find('#'); hash != std::string::npos) {
        std::uint64_t nth = 0;
        if (!decimal(key.substr(hash + 1), nth) || nth == 0) bad();
        r.nth = static_cast<long>(nth);
        key.resize(hash);
    }
    if (std::size_t plus = key.find('+'); plus != std::string::npos) {
        if (!decimal(key.substr(plus + 1), r.offset)) bad();
        key.resize(plus);
        r.at_offset = true;
    }
    // Splits on '|': "read|flush" yields "read" from position 0, then "flush" from position 5. An
    // empty name, as in "read|", is in neither list and so is rejected.
    for (std::size_t pos = 0;;) {
        std::size_t bar = key.find('|', pos);
        r.calls.push_back(key.substr(pos, bar == std::string::npos ? bar : bar - pos));
        // A call without an offset would never match a rule with one.
        const std::string& call = r.calls.back();
        if (!(r.at_offset ? one_of(call, calls_at_offsets) : one_of(call, calls))) bad();
        if (bar == std::string::npos) return r;
        pos = bar + 1;
    }
}

// Not through system(), which ignores SIGINT in the caller while the command runs: a command
// that interrupts the program (kill -INT $PPID) would go unseen.
void run_command(const std::string& command) {
    pid_t pid = fork();
    if (pid == 0) {
        execl("/bin/sh", "sh", "-c", command.c_str(), static_cast<char*>(nullptr));
        // Reached only if the shell could not be started; _exit keeps the child from running the
        // parent's exit handlers or flushing its copied buffers.
        _exit(127);
    }
    int status = -1;
    // A signal handled while waiting, perhaps one the command itself sent, must not end the wait
    // early.
    while (pid > 0 && waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    // If waitpid fails for another reason, status is still -1, which WIFEXITED does not take for a
    // normal exit, so that counts as a failure too.
    if (pid < 0 || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        std::fprintf(stderr, "kelvo-fault-run: the command failed: %s\n", command.c_str());
        _exit(99);
    }
}

} // namespace

// Empty text means no rules, but an empty item between or after commas has no colon and makes
// parse_rule() throw.
std::vector<device_rule> parse_device_rules(const std::string& text) {
    std::vector<device_rule> rules;
    if (text.empty()) return rules;
    for (std::size_t pos = 0;;) {
        std::size_t end = text.find(',', pos);
        rules.push_back(parse_rule(text.substr(pos, end == std::string::npos ? end : end - pos)));
        if (end == std::string::npos) return rules;
        pos = end + 1;
    }
}

// Calls without an offset pass null and are listed by name alone. The line is built whole and
// printed in one go.
void fault_device::trace(const char* call, const std::uint64_t* offset, std::uint64_t bytes,
                         const void* written) const {
    if (trace_) {
        std::string line = std::string("device: ") + call;
        if (offset) line += "+" + std::to_string(*offset) + " bytes=" + std::to_string(bytes);
        if (written) {
            line += " head=";
            const auto* b = static_cast<const unsigned char*>(written);
            for (std::uint64_t i = 0; i < bytes && i < 8; ++i) {
                // Two hex digits and the terminating null.
                char hex[3];
                std::snprintf(hex, sizeof hex, "%02x", b[i]);
                line += hex;
            }
        }
        std::fprintf(stderr, "%s\n", line.c_str());
    }
}

// Goes through all the rules even after one has set an error, so that later ones still count the
// call and can act on it. Where several fail the same call, the last one wins:
// "write:EIO,write:ENOSPC" gives ENOSPC.
int fault_device::meet(const char* call, const std::uint64_t* offset) {
    int error = 0;
    for (device_rule& r : rules_) {
        if (std::find(r.calls.begin(), r.calls.end(), call) == r.calls.end() ||
            (r.at_offset && (!offset || *offset != r.offset)))
            continue;
        // Only calls that passed the name and offset test are counted, so "write+0#2" skips the
        // first write at 0, ignores those elsewhere and acts on the second at 0. Past the nth
        // match the rule never acts again.
        if (r.nth != 0 && ++r.seen != r.nth) continue;
        switch (r.action) {
        case device_rule::kill:
            raise(SIGKILL);
            break;
        case device_rule::run:
            run_command(command_);
            break;
        case device_rule::fail:
            error = r.error;
            break;
        }
    }
    return error;
}

os::read_result fault_device::read_at(void* buf, std::size_t len, std::uint64_t offset) {
    trace("read", &offset, len);
    if (int error = meet("read", &offset)) return {0, error};
    return inner_->read_at(buf, len, offset);
}

int fault_device::write_at(const void* buf, std::size_t len, std::uint64_t offset) {
    trace("write", &offset, len, buf);
    if (int error = meet("write", &offset)) return error;
    return inner_->write_at(buf, len, offset);
}

// Both sides of the copy are matched at the device's offset, never at src_offset. The result's
// second field holds an error of the source and the third one of the target, so here copy-file
// fills the second and copy the third.
os::copy_result fault_device::copy_from(int src, std::uint64_t src_offset, std::uint64_t offset,
                                        std::uint64_t max) {
    trace("copy", &offset, max);
    if (int error = meet("copy-file", &offset)) return {0, error, 0};
    // Not reached when copy-file has failed the call, so a "copy#n" rule does not count that copy.
    if (int error = meet("copy", &offset)) return {0, 0, error};
    return inner_->copy_from(src, src_offset, offset, max);
}

// The device is the source here, so the two errors change places against copy_from(), and the
// device's side is asked first.
os::copy_result fault_device::copy_to(int dst, std::uint64_t dst_offset, std::uint64_t offset,
                                      std::uint64_t max) {
    trace("copy", &offset, max);
    if (int error = meet("copy", &offset)) return {0, error, 0};
    if (int error = meet("copy-file", &offset)) return {0, 0, error};
    return inner_->copy_to(dst, dst_offset, offset, max);
}

int fault_device::flush() {
    trace("flush", nullptr);
    if (int error = meet("flush", nullptr)) return error;
    return inner_->flush();
}

int fault_device::sync() {
    trace("sync", nullptr);
    if (int error = meet("sync", nullptr)) return error;
    return inner_->sync();
}

void fault_device::drop_cache() {
    trace("drop-cache", nullptr);
    // There is no way to return an error from here, so meet() is called only for its kill and run
    // rules.
    meet("drop-cache", nullptr);
    inner_->drop_cache();
}

int fault_device::truncate(std::uint64_t length) {
    trace("truncate", nullptr);
    if (int error = meet("truncate", nullptr)) return error;
    return inner_->truncate(length);
}

} // namespace kt
