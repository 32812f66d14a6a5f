#pragma once

// The locks other writers of a file take: flock, and the record locks of fcntl and lockf,
// which emulators take on the images they run. An open file description lock conflicts with
// both record lock kinds; flock is a lock space of its own.

namespace os {

enum class lock_result { taken, held, failed };

// Takes an exclusive flock and an exclusive open file description lock on the whole file,
// without waiting. fd must be open for writing. `held` where another process holds either.
lock_result lock_exclusively(int fd);

} // namespace os
