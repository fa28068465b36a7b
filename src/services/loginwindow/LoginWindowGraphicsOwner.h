// The graphics owner role: a process of the login screen that waits in
// standby until the login-window graphics are usable, then wins the owner
// election and runs the same login-window pipeline as the helper. Every
// 0.5 s it checks whether the desktop application has asked for the link
// (and ends), whether a termination signal may end it now (only once
// start-up is disabled), and whether it can take ownership; every 2 s of the
// wall clock it probes the graphics, and each usable image refreshes the
// shared login-window frame cache. One per process; main thread.
#pragma once

#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <optional>
#include <string>

#include "base/Clock.h"
#include "base/Executor.h"
#include "model/PixelBuffer.h"
#include "services/RoleController.h"
#include "services/loginwindow/GraphicsOwnerElection.h"
#include "services/loginwindow/LoginWindowHelperController.h"
#include "startup/StartupConfiguration.h"

namespace kavro {

struct LoginWindowGraphicsOwnerDependencies {
    std::shared_ptr<Executor> executor;
    std::function<GraphicsEnvironment()> graphicsEnvironment;
    // "console_user=<name> console_uid=<uid> on_console=<v> login_done=<v>".
    std::function<std::string()> consoleSessionText;
    std::function<bool()> screenCapturePreflight;
    // The whole screen as the window system shows it; null when there is none.
    std::function<PixelBufferRef()> windowImage;
    // None when the login window's windows cannot be listed.
    std::function<std::optional<size_t>()> windowCount;
    // Stores an image in the process's login-window frame cache.
    std::function<void(PixelBufferRef image, const std::string& backend)> cacheImage;
    // Asks for the capture interface's content; the answer may come on any thread.
    std::function<void(std::function<void(const CaptureContentProbe&)>)> queryCaptureContent;
    std::function<bool(const OptionalStartupConfiguration&)> uiHandoffRequest;
    std::function<bool()> keepAliveMarkerExists;
    // The owner election with the given role.
    std::function<bool(const std::string& role, const GraphicsEnvironment&)> elect;
    // Builds and starts the login-window pipeline's controller.
    std::function<std::shared_ptr<LoginWindowHelperController>(const OptionalStartupConfiguration&)>
        startController;
    std::function<void(int status)> exitProcess;
};

class LoginWindowGraphicsOwner : public RoleController<LoginWindowGraphicsOwner, OptionalStartupConfiguration,
                                                       LoginWindowGraphicsOwnerDependencies> {
  public:
    static constexpr double tickSeconds = 0.5;
    static constexpr double deferralLogSeconds = 2.0;

    // The first probe and election, then the 0.5 s timer.
    void start();
    void tick(const std::string& reason);
    void probeLoginWindowGraphics(const std::string& reason);
    void evaluateGraphicsOwnership(const std::string& reason);
    void checkOwnerStop();
    void handleTerminationSignal(int signal);

    int probeSerial() const { return probeSerial_; }

  private:
    friend RoleController;
    using RoleController::RoleController;

    std::shared_ptr<LoginWindowHelperController> ownerController_;
    bool elected_ = false;
    int probeSerial_ = 0;
    bool contentQueryInFlight_ = false;
    std::optional<int> terminationSignal_;
    std::optional<double> firstDeferral_;
    double lastDeferralLog_ = std::numeric_limits<double>::lowest();
};

// The probe's 64-byte sample of an image's bytes: "nz=<n>/64,sum=<s>,xor=<x>,bytes=<length>";
// "empty" for no bytes.
std::string imageSampleText(const uint8_t* bytes, size_t length);

// The wall-clock points at which the probe runs: every even two seconds.
bool isGraphicsProbePoint(WallTime now);

}  // namespace kavro
