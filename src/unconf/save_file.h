#pragma once

#include <cstdint>
#include <string>

namespace unconf {

// Creates the file and copies length bytes of the partition from offset into it. Returns how
// many bytes were left uncopied because the partition ended first.
std::uint64_t save_file(const std::string& path, int fd, std::uint64_t offset,
                        std::uint64_t length);

// Copies a payload and tells the user when the partition ended before it did.
void export_payload(const std::string& path, int fd, std::uint32_t data_off,
                    std::uint32_t data_len);

} // namespace unconf
