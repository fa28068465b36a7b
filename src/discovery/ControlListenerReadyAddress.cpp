#include "discovery/ControlListenerReadyAddress.h"

#include <mutex>

namespace kavro {

namespace {

std::mutex& readyLock() {
    static std::mutex lock;
    return lock;
}

std::optional<std::string>& readyAddress() {
    static std::optional<std::string> address;
    return address;
}

}  // namespace

std::optional<std::string> controlListenerReadyAddress() {
    std::lock_guard lock(readyLock());
    return readyAddress();
}

void setControlListenerReadyAddress(std::optional<std::string> address) {
    std::lock_guard lock(readyLock());
    readyAddress() = std::move(address);
}

void clearControlListenerReadyAddress(const std::optional<std::string>& address) {
    std::lock_guard lock(readyLock());
    if (!address || readyAddress() == address) readyAddress().reset();
}

}  // namespace kavro
