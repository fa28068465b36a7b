// A value, or the reason there is none: what a call returns when its failure
// is expected and the caller, in another layer, must handle it (ARCHITECTURE.md,
// "Errors"). Holds exactly one of the two.
#pragma once

#include <string>
#include <utility>
#include <variant>

namespace kavro {

template <typename T, typename E = std::string>
class [[nodiscard]] Result {
  public:
    Result(T value) : state_(std::in_place_index<0>, std::move(value)) {}
    static Result failure(E error) { return Result(std::in_place_index<1>, std::move(error)); }

    bool ok() const { return state_.index() == 0; }
    explicit operator bool() const { return ok(); }
    // Only when ok().
    const T& value() const& { return std::get<0>(state_); }
    T& value() & { return std::get<0>(state_); }
    T&& value() && { return std::get<0>(std::move(state_)); }
    const T& operator*() const& { return value(); }
    const T* operator->() const { return &value(); }
    // Only when not ok().
    const E& error() const { return std::get<1>(state_); }

    bool operator==(const Result&) const = default;

  private:
    template <size_t index, typename V>
    Result(std::in_place_index_t<index> which, V&& held) : state_(which, std::forward<V>(held)) {}

    std::variant<T, E> state_;
};

}  // namespace kavro
