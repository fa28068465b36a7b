// The remote-control pipeline at the login screen: one per login-window
// process, on the main thread. It builds its composition root in mode
// "loginwindow-helper" (video and input only), starts it on its first tick
// whether or not the link or the service ports are there (the listeners
// retry by themselves), and ticks four times a second: it logs the link
// becoming ready, keeps the pipeline through a login, and hands the ports to
// the desktop application when it asks for them through the start-up files:
// it stops the pipeline, waits up to 1.5 s for the ports to be free, writes
// its release marker and ends the process with status 0. Each step is a stage
// line and is mirrored into "loginwindow-server.status".
#pragma once

#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/Executor.h"
#include "model/NetworkInterface.h"
#include "services/HostedPipeline.h"
#include "services/RoleController.h"
#include "startup/ConsoleUser.h"
#include "startup/ServicePorts.h"
#include "startup/StartupConfiguration.h"

namespace kavro {

// The displays as the helper reports them.
struct LoginWindowDisplayEnvironment {
    int status = 0;  // 0 when the display list could be read
    size_t count = 0;
    size_t screenCount = 0;
    uint32_t mainID = 0;
    // "id=<id>,online=<0|1>,active=<0|1>,main=<0|1>,size=<w>x<h>", at most 16.
    std::vector<std::string> displays;
    std::string fingerprint;
};

// What the capture interface offers at the login screen.
struct CaptureContentProbe {
    bool ok = false;
    size_t displays = 0;
    size_t windows = 0;
    size_t applications = 0;
    std::string error;
};

struct LoginWindowHelperDependencies {
    std::shared_ptr<Executor> executor;
    std::shared_ptr<HostedPipeline> pipeline;
    std::function<ConsoleUserSnapshot()> consoleUser;
    std::function<bool(const OptionalStartupConfiguration&)> isPauseActive;
    std::function<bool()> keepAliveMarkerExists;
    std::function<bool(const OptionalStartupConfiguration&)> uiHandoffRequest;
    std::function<std::vector<NetworkInterfaceCandidate>()> interfaceCandidates;
    std::function<std::vector<uint16_t>()> occupiedPorts;
    // Probes until the ports stay free (3 probes 0.1 s apart) or 1.5 s pass; the completion runs on the
    // executor.
    std::function<void(std::function<void(const ServicePortReleaseResult&)>)> waitForPortRelease;
    std::function<void(const std::string& reason)> portOwnerDiagnostic;
    // Writes "loginwindow-server.status".
    std::function<void(const OptionalStartupConfiguration&, const std::string& state,
                       const std::string& detail)>
        writeStatus;
    // Removes the helper's pid marker when it names this process.
    std::function<void(int32_t pid, const OptionalStartupConfiguration&)> removePIDMarker;
    // The one-shot USB re-enumeration of the link adapter (force: the first call at start).
    std::function<void(bool force)> usbRefresh;
    std::function<std::string()> ownBundlePath;
    std::function<std::string()> permissionSummary;
    std::function<bool()> screenCapturePreflight;
    std::function<LoginWindowDisplayEnvironment()> displayEnvironment;
    std::function<CaptureContentProbe()> captureContent;
    std::function<std::string()> currentLogFilePath;
    // Called once, after the log is written; nothing runs after it.
    std::function<void(int status)> exitProcess;
    int32_t pid = 0;
    uint32_t uid = 0;
    uint32_t euid = 0;
    uint32_t gid = 0;
};

class LoginWindowHelperController
    : public RoleController<LoginWindowHelperController, OptionalStartupConfiguration,
                            LoginWindowHelperDependencies> {
  public:
    static constexpr double tickSeconds = 0.25;
    static constexpr double uiReadyWaitLogSeconds = 2.0;
    static constexpr double displayProbeSeconds = 10.0;
    static constexpr double heartbeatSeconds = 60.0;
    // A SIGTERM held back during a login ends the helper after this long at the latest.
    static constexpr double deferredTerminationLimitSeconds = 15.0;

    void start();
    void tick(const std::string& reason);
    void stop(const std::string& reason);
    void handleTerminationSignal(int signal);
    void publishStatus(const std::string& state, const std::string& detail);

    bool serviceRunning() const { return serviceRunning_; }
    bool isStopping() const { return stopping_; }
    const std::string& lastPublishedStatus() const { return lastPublishedStatus_; }

  private:
    friend RoleController;
    using RoleController::RoleController;

    bool validateConfiguration();
    void writeStatus(const std::string& state, const std::string& detail);
    void logDisplayEnvironment(const std::string& reason);
    void probeCaptureAPI(const std::string& reason);
    void startPipeline(bool networkReady);
    void finishStop(const std::string& reason, const ServicePortReleaseResult& result);

    std::optional<ConsoleUserSnapshot> lastSession_;
    double lastHeartbeat_ = std::numeric_limits<double>::lowest();
    double lastDisplayProbe_ = std::numeric_limits<double>::lowest();
    bool serviceRunning_ = false;
    bool stopping_ = false;
    std::string lastPublishedStatus_;
    std::optional<double> graphicalUserDetectedAt_;
    double lastUIReadyWaitLog_ = std::numeric_limits<double>::lowest();
    std::optional<int> deferredTerminationSignal_;
    double deferredAt_ = 0;
    bool didLogNetworkReady_ = false;
    bool didLogKVMReady_ = false;
};

// "user=<name> uid=<uid> gid=<gid> loginwindow=<0|1> graphical_user=<0|1>".
std::string loginWindowSessionText(const ConsoleUserSnapshot& snapshot);

}  // namespace kavro
