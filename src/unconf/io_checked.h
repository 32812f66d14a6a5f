#pragma once

#include <cstddef>
#include <cstdint>
#include <sys/types.h>

namespace unconf {

// Reads exactly len bytes with a single call; anything less ends the run.
void read_checked(int fd, void* buf, std::size_t len);

off_t lseek_checked(int fd, off_t off);

} // namespace unconf
