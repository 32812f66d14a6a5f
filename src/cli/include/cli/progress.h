#pragma once

// A one-line display of a long write on a terminal, so that nobody pulls a card out during a
// minute of silence. It appears only when standard error is a terminal and the write has taken
// more than a second, and it is cleared at the end.

#include <cstdint>

namespace cli {

class progress {
  public:
    // total: the bytes of the data space to be written; block_device: the target is one, and
    // its writes are pushed out as they go so that the display follows the device.
    progress(std::uint64_t total, bool block_device);
    progress(const progress&) = delete;
    progress& operator=(const progress&) = delete;
    ~progress();

    // How much to copy between two updates, and between two looks for an interruption.
    std::uint64_t chunk(std::uint64_t rest) const;
    // Notes length bytes just written to fd at offset.
    void advance(int fd, std::uint64_t offset, std::uint64_t length);
    void flushing();
    // Takes the line away before the report prints one of its own; the next update redraws it.
    void clear();

  private:
    void show(bool now);

    bool enabled_;
    bool block_device_;
    bool shown_ = false;
    bool flushing_ = false;
    std::uint64_t total_;
    std::uint64_t written_ = 0;
    std::uint64_t started_ns_;
    std::uint64_t last_shown_ns_ = 0;
};

} // namespace cli
