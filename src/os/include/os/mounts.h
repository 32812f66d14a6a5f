#pragma once

// What the mount table says of a file system, where statfs cannot tell: /dev's devtmpfs calls
// itself a tmpfs there.

#include <sys/types.h>

namespace os {

// Whether the file system with this device number (a file's st_dev) is a devtmpfs.
bool on_devtmpfs(dev_t dev);

} // namespace os
