// A HID device that records what it is sent: the test says whether it can be
// opened (and with which error), whether it is attached, makes the next
// writes fail, and can hold every write until released (so commands pile up
// in the worker's queue). Thread-safe; waits are bounded.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/HIDDevices.h"

namespace kavro::test {

class FakeHIDDeviceTransport final : public platform::HIDDeviceTransport {
  public:
    using Error = platform::HIDTransportError;

    Result<std::string, Error> open(int vendorID, int productID) override {
        std::lock_guard guard(lock_);
        opens += 1;
        openedIDs = {vendorID, productID};
        isOpen_ = false;
        changed_.notify_all();
        if (openError) return Result<std::string, Error>::failure(*openError);
        isOpen_ = true;
        return description;
    }
    std::optional<Error> sendReport(const Bytes& frame) override {
        std::unique_lock guard(lock_);
        writesStarted += 1;
        changed_.notify_all();
        changed_.wait(guard, [this] { return !holdWrites; });
        if (!isOpen_) return Error(Error::Kind::sendFailed, "HID device is not open");
        if (sendError) return sendError;
        frames.push_back(frame);
        changed_.notify_all();
        return std::nullopt;
    }
    void close() override {
        std::lock_guard guard(lock_);
        isOpen_ = false;
        closes += 1;
        changed_.notify_all();
    }
    bool isAttached() override {
        std::lock_guard guard(lock_);
        return isOpen_ && attached;
    }

    template <typename Fn>
    void update(Fn fn) {
        std::lock_guard guard(lock_);
        fn(*this);
        changed_.notify_all();
    }
    // Waits until the predicate holds (under the lock); false after the timeout.
    template <typename Predicate>
    bool waitUntil(Predicate predicate, double timeoutSeconds = 5.0) {
        std::unique_lock guard(lock_);
        return changed_.wait_for(guard, std::chrono::duration<double>(timeoutSeconds),
                                 [&] { return predicate(*this); });
    }
    std::vector<Bytes> takeFrames() {
        std::lock_guard guard(lock_);
        return std::exchange(frames, {});
    }
    bool isOpen() {
        std::lock_guard guard(lock_);
        return isOpen_;
    }

    // Set through update(); read through waitUntil() or after the worker is idle.
    std::string description = "VID_35E6&PID_2402 product=HID Emulator manufacturer=-";
    std::optional<Error> openError;
    std::optional<Error> sendError;
    bool attached = true;
    bool holdWrites = false;
    int opens = 0;
    int closes = 0;
    int writesStarted = 0;
    std::pair<int, int> openedIDs;
    std::vector<Bytes> frames;

  private:
    std::mutex lock_;
    std::condition_variable changed_;
    bool isOpen_ = false;
};

}  // namespace kavro::test
