// The one object of the session server process that owns the controlled-side
// pipeline and decides when the process lives and ends. Created with the
// composition root built but not started; start() arms a launch gate that
// polls every 0.1 s until, three times in a row, the console belongs to this
// user, no login-window helper is alive and the service ports 5000, 5002 and
// 5003 are free; only then is the pipeline started. It keeps the set of
// connected client pids, answers the status, persistent-mode and disconnect
// requests, and ends the process with status 0 when idle without clients (not
// in persistent mode), when the user's session leaves the console, at power
// off, or on SIGTERM/SIGINT. Every operation runs on its executor's thread.
#pragma once

#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include "base/Executor.h"
#include "base/Observable.h"
#include "model/RuntimeSnapshot.h"
#include "model/ServiceStatus.h"
#include "platform/PlatformServices.h"
#include "platform/SystemNotifications.h"
#include "services/HostedPipeline.h"
#include "startup/ConsoleUser.h"
#include "startup/StartupConfiguration.h"

namespace kavro {

struct SessionServerHostDependencies {
    std::shared_ptr<Executor> executor;
    std::shared_ptr<HostedPipeline> pipeline;
    // boot-config.json of this user's home, when it reads and decodes.
    std::function<OptionalStartupConfiguration()> storedConfiguration;
    // A fresh record of this user (locates the helper's pid file when there is no stored one).
    std::function<StartupUserConfiguration(bool enabled)> currentConfiguration;
    std::function<std::optional<int32_t>(const StartupUserConfiguration&)> loginWindowHelper;
    std::function<std::vector<uint16_t>()> occupiedPorts;
    std::function<ConsoleUserSnapshot()> consoleUser;
    std::function<void(const std::string& reason)> portOwnerDiagnostic;
    // Session leaving the console and power off; none: not watched.
    std::shared_ptr<platform::SystemNotificationCenter> notifications;
    // Called once, at the end of shutdown, after the log is written.
    std::function<void(int status)> exitProcess;
    int32_t pid = 0;
    uint32_t uid = 0;
    uint32_t euid = 0;
};

class KAVROSessionServerHost : public std::enable_shared_from_this<KAVROSessionServerHost> {
  public:
    struct RequestResult {
        bool ok = false;
        std::string message;
        std::string statusData;
    };

    static std::shared_ptr<KAVROSessionServerHost> create(bool persistentEnabled,
                                                          SessionServerHostDependencies dependencies);

    void start();
    void clientConnected(int32_t pid);
    void clientDisconnected(int32_t pid);
    RequestResult setPersistentEnabled(bool enabled);
    RequestResult disconnectHostedSession(const std::string& reason);
    // Compact JSON; empty when it cannot be encoded.
    std::string statusData() const;
    KAVROSessionServerStatus status() const;
    void scheduleIdleExit(const std::string& reason, double delaySeconds);
    void shutdown(const std::string& reason);

    bool persistentEnabled() const { return persistentEnabled_; }
    bool environmentStarted() const { return environmentStarted_; }
    bool isTerminating() const { return terminating_; }
    const std::set<int32_t>& clients() const { return clients_; }
    const std::string& lastResult() const { return lastResult_; }

    static constexpr double pollIntervalSeconds = 0.1;
    static constexpr int readyPollsNeeded = 3;
    static constexpr double progressIntervalSeconds = 5.0;
    static constexpr double startupIdleDelaySeconds = 8.0;
    static constexpr double clientIdleDelaySeconds = 1.0;
    static constexpr double shortestIdleDelaySeconds = 0.1;

  private:
    KAVROSessionServerHost(bool persistentEnabled, SessionServerHostDependencies dependencies);
    void installWorkspaceObservers();
    void beginHandoffWait();
    void pollHandoff();
    void finishHandoff();
    double uptime() const;
    void onExecutor(std::function<void(KAVROSessionServerHost&)> work);

    SessionServerHostDependencies dependencies_;
    bool persistentEnabled_;
    std::set<int32_t> clients_;
    TimerHandle idleExitTask_;
    std::vector<Subscription> workspaceObservers_;
    TimerHandle handoffTask_;
    bool environmentStarted_ = false;
    bool terminating_ = false;
    std::string lastResult_ = "Session Server waiting for LoginWindow handoff";

    // The handoff wait.
    StartupUserConfiguration handoffConfiguration_;
    double handoffStart_ = 0;
    double lastProgressLine_ = std::numeric_limits<double>::lowest();
    int readyCount_ = 0;
};

inline constexpr const char* sessionServerStatusMode = "user-session";

}  // namespace kavro
