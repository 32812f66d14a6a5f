#pragma once

// Writes boot.conf in the compiler's syntax. Every write is checked: a full disk must not leave
// a cut boot.conf behind a status of 0.

#include "bootfs/position_no.h"

#include <cstdio>
#include <string_view>

namespace unconf {

class boot_conf_writer {
  public:
    // Creates boot.conf in the configuration directory; it must not exist yet.
    explicit boot_conf_writer(int conf_dir);
    boot_conf_writer(const boot_conf_writer&) = delete;
    boot_conf_writer& operator=(const boot_conf_writer&) = delete;
    // A run that fails part way still releases the stream; only close() reports errors.
    ~boot_conf_writer() {
        if (stream_) std::fclose(stream_);
    }

    void device_id_line(std::string_view device_id);
    void no_line(bootfs::position_no no);
    // A configuration line: a tab, the key padded to 11 characters, " = " and the value.
    void conf_line(std::string_view key, std::string_view value);
    // Flushes and closes boot.conf; a failure ends the program.
    void close();

  private:
    void print(const char* format, ...) __attribute__((format(printf, 2, 3)));

    std::FILE* stream_;
};

} // namespace unconf
