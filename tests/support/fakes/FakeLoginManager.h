// A stand-in for systemd-logind on a private bus: owns org.freedesktop.login1,
// emits the manager's PrepareForSleep and one session's Lock and Unlock, and
// answers (and announces changes of) that session's LockedHint. Records who
// read LockedHint, so a test knows when a watcher has subscribed.
#pragma once

#include <systemd/sd-bus.h>

#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>

#include "platform/linux/freedesktop/SdBusThread.h"

namespace kavro::test {

class FakeLoginManager {
  public:
    FakeLoginManager(const std::string& busAddress, std::string sessionID, bool locked = false);
    ~FakeLoginManager();

    // True once the name is owned.
    bool isReady() const { return ready_; }
    void emitPrepareForSleep(bool sleeping);
    void emitPrepareForShutdown(bool shuttingDown);
    void emitLock();
    void emitUnlock();
    // Changes the answer; with `announce` also emits PropertiesChanged carrying it.
    void setLockedHint(bool locked, bool announce);
    // Waits until LockedHint was read `count` times in all; false after the timeout.
    bool waitForLockedHintReads(int count, double timeoutSeconds = 10);
    // The unique bus name of the last reader.
    std::string lastReader();

  private:
    static int readLockedHint(sd_bus* bus, const char* path, const char* interface, const char* property,
                              sd_bus_message* reply, void* userdata, sd_bus_error* error);
    void emit(const char* path, const char* interface, const char* member, bool hasValue, bool value);

    std::string sessionPath_;
    std::mutex mutex_;
    std::condition_variable readsChanged_;
    bool locked_ = false;
    int reads_ = 0;
    std::string lastReader_;
    bool ready_ = false;
    std::unique_ptr<platform::SdBusThread> thread_;
};

// A connection of its own on the bus: signals it sends come from another sender than the login manager.
class BusImpostor {
  public:
    explicit BusImpostor(const std::string& busAddress);
    ~BusImpostor();
    // A PrepareForSleep signal sent straight to `destination`.
    bool sendPrepareForSleep(const std::string& destination, bool sleeping);

  private:
    std::unique_ptr<platform::SdBusThread> thread_;
};

}  // namespace kavro::test
