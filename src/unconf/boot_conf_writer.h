#pragma once

// Writes boot.conf in the compiler's syntax. Every write is checked: a full disk must not leave
// a cut boot.conf behind a status of 0.

#include "bootfs/position_no.h"
#include "cli/result.h"

#include <cstdio>
#include <string_view>
#include <utility>

namespace unconf {

class boot_conf_writer {
  public:
    // Creates boot.conf in the configuration directory; it must not exist yet.
    static cli::result<boot_conf_writer> create(int conf_dir);
    boot_conf_writer(boot_conf_writer&& other) noexcept
        : stream_(std::exchange(other.stream_, nullptr)) {}
    boot_conf_writer& operator=(boot_conf_writer&&) = delete;
    boot_conf_writer(const boot_conf_writer&) = delete;
    boot_conf_writer& operator=(const boot_conf_writer&) = delete;
    // A run that fails part way still releases the stream; only close() reports errors.
    ~boot_conf_writer() {
        if (stream_) std::fclose(stream_);
    }

    cli::result<> device_id_line(std::string_view device_id);
    cli::result<> no_line(bootfs::position_no no);
    // A configuration line: a tab, the key padded to 11 characters, " = " and the value.
    cli::result<> conf_line(std::string_view key, std::string_view value);
    // Flushes and closes boot.conf.
    cli::result<> close();

  private:
    explicit boot_conf_writer(std::FILE* stream) : stream_(stream) {}
    cli::result<> print(const char* format, ...) __attribute__((format(printf, 2, 3)));

    std::FILE* stream_;
};

} // namespace unconf
