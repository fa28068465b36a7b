// Waits for a condition that another process or thread brings about: asks it
// every 50 ms until it holds or the time is up; whether it held.
#pragma once

#include <chrono>
#include <functional>
#include <thread>

namespace kavro::test {

inline bool waitUntil(const std::function<bool()>& done, double seconds) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    while (!done()) {
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return true;
}

}  // namespace kavro::test
