// The composition root of a pipeline process (the desktop application, the
// login-window helper, the session server): builds every session service once
// in a fixed order, wires them with weak links and small closures, starts and
// stops them in the order its mode asks for, and publishes four observable
// values for the desktop interface. Built once per process and kept until it
// ends. Main thread only.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "base/Executor.h"
#include "base/Observable.h"
#include "discovery/DiscoveryController.h"
#include "model/EnumTraits.h"
#include "model/ServiceStatus.h"
#include "runtime/DiagnosticsController.h"
#include "runtime/RuntimeStore.h"
#include "session/PermissionReport.h"
#include "session/SessionController.h"
#include "session/SessionPipelineCoordinator.h"
#include "session/VideoPipelines.h"

namespace kavro {

enum class AppEnvironmentMode { userInterface, bootService, loginWindowHelper, sessionServerUser };

template <>
struct EnumTraits<AppEnvironmentMode> {
    static constexpr std::array<std::string_view, 4> rawValues = {"ui", "boot-service", "loginwindow-helper",
                                                                  "session-server-user"};
};

// Seams for tests; every member left empty means the real service.
struct AppEnvironmentDependencies {
    SessionControllerDependencies session;
    DiscoveryServiceDependencies discovery;
    VideoPipelineFactory videoPipelines;
    std::shared_ptr<Executor> diagnosticsExecutor;
};

class AppEnvironment : public std::enable_shared_from_this<AppEnvironment> {
  public:
    static std::shared_ptr<AppEnvironment> create(AppEnvironmentMode mode,
                                                  const std::optional<std::string>& peerIDSuffix,
                                                  AppEnvironmentDependencies dependencies = {});
    AppEnvironment(const AppEnvironment&) = delete;
    AppEnvironment& operator=(const AppEnvironment&) = delete;

    // Both idempotent; start after stop starts everything again.
    void start(bool launchAtLogin);
    void stop();
    // The connect/disconnect button of the main window.
    void mainButtonPressed();
    // Ends the session and tells the peer.
    void disconnect(const std::string& reason);
    // The session controller's report of the desired quality.
    void setVideoQualityMode(VideoQualityMode mode, const std::string& message);
    // The controlled video pipeline sent the first frame of a generation.
    void handleFirstVideoFrameSent(SessionGeneration generation);

    const std::shared_ptr<RuntimeStore>& runtimeStore() const { return runtimeStore_; }
    const std::shared_ptr<SessionController>& sessionController() const { return sessionController_; }
    const std::shared_ptr<DiscoveryController>& discoveryController() const { return discoveryController_; }
    const std::shared_ptr<SessionPipelineCoordinator>& pipelineCoordinator() const {
        return pipelineCoordinator_;
    }
    const VideoPipelines& videoPipelines() const { return videoPipelines_; }
    DiagnosticsController& diagnosticsController() { return *diagnosticsController_; }
    AppEnvironmentMode mode() const { return mode_; }
    bool isStarted() const { return started_; }
    const PeerIdentity& localIdentity() const { return localIdentity_; }

    Observable<KAVROUSBServerStatus> usbServerStatus;
    Observable<KAVROSessionServerStatus> sessionServerStatus;
    Observable<PermissionReport> permissionReport;
    Observable<VideoQualityMode> videoQualityMode;

  private:
    AppEnvironment(AppEnvironmentMode mode, const std::optional<std::string>& peerIDSuffix,
                   AppEnvironmentDependencies dependencies);
    void wire(AppEnvironmentDependencies& dependencies);
    // The tag of this mode's background lines; empty in mode ui.
    std::string backgroundTag() const;

    AppEnvironmentMode mode_;
    PeerIdentity localIdentity_;
    std::shared_ptr<RuntimeStore> runtimeStore_;
    std::shared_ptr<SessionController> sessionController_;
    VideoPipelines videoPipelines_;
    std::shared_ptr<SessionPipelineCoordinator> pipelineCoordinator_;
    std::shared_ptr<DiscoveryController> discoveryController_;
    std::unique_ptr<DiagnosticsController> diagnosticsController_;
    bool started_ = false;
};

// Reads the stored quality wish: ultra for 1, standard for anything else.
VideoQualityMode storedVideoQualityMode();
inline constexpr const char* videoQualityModeDefaultsKey = "kavro.video.qualityMode";

}  // namespace kavro
