// Change notification for values owned by the main thread. Signal<Args...>
// calls every subscriber on emit; Observable<T> holds a value and emits on
// every set (equal values included: observers count assignments, not diffs).
// A Subscription ends its subscription when destroyed.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

namespace kavro {

class Subscription {
  public:
    Subscription() = default;
    explicit Subscription(std::function<void()> cancel) : cancel_(std::move(cancel)) {}
    Subscription(Subscription&& other) noexcept : cancel_(std::exchange(other.cancel_, nullptr)) {}
    Subscription& operator=(Subscription&& other) noexcept {
        if (this != &other) {
            cancel();
            cancel_ = std::exchange(other.cancel_, nullptr);
        }
        return *this;
    }
    Subscription(const Subscription&) = delete;
    Subscription& operator=(const Subscription&) = delete;
    ~Subscription() { cancel(); }

    void cancel() {
        if (auto fn = std::exchange(cancel_, nullptr)) fn();
    }

  private:
    std::function<void()> cancel_;
};

template <typename... Args>
class Signal {
  public:
    using Handler = std::function<void(Args...)>;

    Signal() : state_(std::make_shared<State>()) {}

    [[nodiscard]] Subscription subscribe(Handler handler) {
        uint64_t id;
        {
            std::lock_guard lock(state_->mutex);
            id = ++state_->nextID;
            state_->handlers.push_back({id, std::make_shared<Handler>(std::move(handler))});
        }
        std::weak_ptr<State> weak = state_;
        return Subscription([weak, id] {
            if (auto state = weak.lock()) {
                std::lock_guard lock(state->mutex);
                std::erase_if(state->handlers, [id](const auto& entry) { return entry.first == id; });
            }
        });
    }

    // Handlers added during emit are not called by it; handlers removed during emit are skipped.
    void emit(Args... args) const {
        std::vector<std::pair<uint64_t, std::shared_ptr<Handler>>> handlers;
        {
            std::lock_guard lock(state_->mutex);
            handlers = state_->handlers;
        }
        for (const auto& [id, handler] : handlers) {
            if (!isSubscribed(id)) continue;
            (*handler)(args...);
        }
    }

    size_t subscriberCount() const {
        std::lock_guard lock(state_->mutex);
        return state_->handlers.size();
    }

  private:
    struct State {
        std::mutex mutex;
        uint64_t nextID = 0;
        std::vector<std::pair<uint64_t, std::shared_ptr<Handler>>> handlers;
    };

    bool isSubscribed(uint64_t id) const {
        std::lock_guard lock(state_->mutex);
        for (const auto& entry : state_->handlers) {
            if (entry.first == id) return true;
        }
        return false;
    }

    std::shared_ptr<State> state_;
};

template <typename T>
class Observable {
  public:
    Observable() = default;
    explicit Observable(T initial) : value_(std::move(initial)) {}

    const T& get() const { return value_; }
    void set(T value) {
        value_ = std::move(value);
        changed_.emit(value_);
    }
    [[nodiscard]] Subscription subscribe(std::function<void(const T&)> handler) {
        return changed_.subscribe(std::move(handler));
    }

  private:
    T value_{};
    Signal<const T&> changed_;
};

}  // namespace kavro
