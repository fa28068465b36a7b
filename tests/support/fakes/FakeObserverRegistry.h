// The observer bookkeeping of the fake notification centers: observers keyed by
// what they observe, called at once on the posting thread, as a watcher thread would.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

#include "base/Observable.h"

namespace kavro::test {

template <typename Key, typename... Args>
class FakeObserverRegistry {
  public:
    using Observer = std::function<void(Args...)>;

    Subscription add(Key key, Observer observer) {
        std::lock_guard lock(state_->mutex);
        const uint64_t id = ++state_->nextID;
        state_->observers[id] = {std::move(key), std::move(observer)};
        std::weak_ptr<State> weak = state_;
        return Subscription([weak, id] {
            if (auto state = weak.lock()) {
                std::lock_guard lock(state->mutex);
                state->observers.erase(id);
            }
        });
    }

    void post(const Key& key, Args... args) const {
        std::vector<Observer> callbacks;
        {
            std::lock_guard lock(state_->mutex);
            for (const auto& [id, entry] : state_->observers) {
                if (entry.first == key) callbacks.push_back(entry.second);
            }
        }
        for (const auto& callback : callbacks) callback(args...);
    }

    size_t count() const {
        std::lock_guard lock(state_->mutex);
        return state_->observers.size();
    }

  private:
    struct State {
        std::mutex mutex;
        uint64_t nextID = 0;
        std::map<uint64_t, std::pair<Key, Observer>> observers;
    };
    std::shared_ptr<State> state_ = std::make_shared<State>();
};

}  // namespace kavro::test
