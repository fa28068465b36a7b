// Watches systemd-logind for the lifecycle of the machine and of one user
// session: PrepareForSleep(true/false) of the manager becomes sleep and wake,
// PrepareForShutdown(true) the coming power-off;
// the session's Lock and Unlock signals and its LockedHint property become
// lock and unlock, each reported only when the lock state changes; the
// session's Active property turning false becomes its leaving the console. Only
// messages from the current owner of org.freedesktop.login1 count. Events are
// reported on the monitor's bus thread.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "platform/linux/freedesktop/SdBusThread.h"

namespace kavro::platform {

class LogindLifecycleMonitor {
  public:
    enum class Event { sessionLocked, sessionUnlocked, willSleep, didWake, sessionLeftConsole, willPowerOff };
    struct Options {
        // Empty: the system bus.
        std::string busAddress;
        // Empty: this process's session, else the user's display session, else seat0's active one.
        std::string sessionID;
        double reconnectSeconds = 5.0;
    };

    LogindLifecycleMonitor(Options options, std::function<void(Event)> handler);
    ~LogindLifecycleMonitor();
    LogindLifecycleMonitor(const LogindLifecycleMonitor&) = delete;
    LogindLifecycleMonitor& operator=(const LogindLifecycleMonitor&) = delete;

    // Returns at once; the bus is reached (and reached again) on the monitor's thread.
    void start();
    void stop();

    // The session's object path that is watched, empty when no session was found.
    const std::string& sessionPath() const { return sessionPath_; }

    struct State;

  private:
    std::string sessionPath_;
    std::shared_ptr<State> state_;
    std::unique_ptr<SdBusThread> thread_;
};

// "/org/freedesktop/login1/session/<escaped id>"; empty for an empty id.
std::string logindSessionPath(const std::string& sessionID);

}  // namespace kavro::platform
