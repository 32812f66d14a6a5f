#pragma once

// A value or the error that took its place, as std::expected gives it in C++23: what every
// function below a program's driver returns, so that only the driver prints a failure and
// ends the run. The caller must look: a result that is dropped does not compile under -Werror.
//
//     cli::result<plan> p = plan_partition(m);
//     if (!p) return std::move(p).error();   // an error converts to any result
//     use(*p);

#include "cli/error.h"

#include <optional>
#include <utility>
#include <variant>

namespace cli {

template <class T = void> class [[nodiscard]] result {
  public:
    result(T value) : held_(std::in_place_index<0>, std::move(value)) {}
    result(cli::error e) : held_(std::in_place_index<1>, std::move(e)) {}

    explicit operator bool() const { return held_.index() == 0; }

    T& operator*() & { return std::get<0>(held_); }
    const T& operator*() const& { return std::get<0>(held_); }
    T&& operator*() && { return std::get<0>(std::move(held_)); }
    T* operator->() { return &std::get<0>(held_); }
    const T* operator->() const { return &std::get<0>(held_); }

    cli::error& error() & { return std::get<1>(held_); }
    const cli::error& error() const& { return std::get<1>(held_); }
    cli::error&& error() && { return std::get<1>(std::move(held_)); }

  private:
    std::variant<T, cli::error> held_;
};

// Of a step that gives nothing back but may fail.
template <> class [[nodiscard]] result<void> {
  public:
    result() = default;
    result(cli::error e) : error_(std::move(e)) {}

    explicit operator bool() const { return !error_; }

    cli::error& error() & { return *error_; }
    const cli::error& error() const& { return *error_; }
    cli::error&& error() && { return *std::move(error_); }

  private:
    std::optional<cli::error> error_;
};

} // namespace cli
