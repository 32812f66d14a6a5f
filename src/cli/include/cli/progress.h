#pragma once

// A one-line display of a long write on a terminal, so that nobody pulls a card out during a
// minute of silence. It appears only when standard error is a terminal and the write has taken
// more than a second, and it is cleared at the end, by its destructor also where the write
// fails, so that the failure's message starts on a line of its own.

#include <cstdint>

namespace cli {

class progress {
  public:
    // Bytes copied between two updates, and between two looks for an interruption.
    static constexpr std::uint64_t chunk_bytes = 8 << 20;

    // program: the name the line begins with; total: the bytes of the data space to be written.
    progress(const char* program, std::uint64_t total);
    progress(const progress&) = delete;
    progress& operator=(const progress&) = delete;
    ~progress();

    // How much of rest to copy before the next update.
    std::uint64_t chunk(std::uint64_t rest) const;
    // Whether the line is shown at all. Only then need a writer make the device keep up with
    // its writes, so that the count is what the device holds rather than the page cache.
    bool on_terminal() const { return enabled_; }
    // Notes length bytes just written.
    void advance(std::uint64_t length);
    void flushing();
    // Takes the line away before the report prints one of its own; the next update redraws it.
    void clear();

  private:
    void show(bool now);

    const char* program_;
    bool enabled_;
    bool shown_ = false;
    bool flushing_ = false;
    std::uint64_t total_;
    std::uint64_t written_ = 0;
    std::uint64_t started_ns_;
    std::uint64_t last_shown_ns_ = 0;
};

} // namespace cli
