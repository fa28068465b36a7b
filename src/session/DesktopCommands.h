// What the person at this machine asks of the session services: the main
// window's connect button, the tray's and the app menu's actions, the
// permission panel's buttons and the launch-at-login setting. Each call goes
// to the service that owns the matter; the parts a mode lacks (permission
// onboarding and the USB attach watch exist in mode ui only) turn their calls
// into nothing. Built and kept by the composition root, which outlives it.
// Main thread only.
#pragma once

#include <memory>
#include <string>

#include "audio/AudioSessionController.h"
#include "base/Observable.h"
#include "runtime/DiagnosticsController.h"
#include "runtime/RuntimeStore.h"
#include "session/PermissionOnboarding.h"
#include "session/SessionController.h"
#include "session/USBAttachWatch.h"

namespace kavro {

class DesktopCommands {
  public:
    struct Parts {
        std::shared_ptr<RuntimeStore> runtimeStore;
        std::shared_ptr<SessionController> sessionController;
        std::shared_ptr<AudioSessionController> audioSessionController;
        // Null outside mode ui.
        std::shared_ptr<PermissionOnboarding> permissionOnboarding;
        std::shared_ptr<USBAttachWatch> usbAttachWatch;
    };
    // `diagnostics` and `remoteAudioEnabled` belong to the composition root.
    DesktopCommands(Parts parts, DiagnosticsController& diagnostics, Observable<bool>& remoteAudioEnabled);
    DesktopCommands(const DesktopCommands&) = delete;
    DesktopCommands& operator=(const DesktopCommands&) = delete;

    // The connect/disconnect button of the main window.
    void mainButtonPressed();
    // Ends the session and tells the peer.
    void disconnect(const std::string& reason);
    // Permission monitor, onboarding and the permission panel's buttons.
    void refreshPermissionReport(const std::string& reason);
    void startInstallerPermissionOnboarding();
    void requestScreenRecordingPermission();
    void requestAccessibilityPermission();
    void requestServiceRepair();
    // The tray's device reset and the launch-at-login setting.
    void requestUSBRefresh(const std::string& reason);
    void setLaunchAtLoginEnabled(bool enabled);
    // The tray's remote-audio switch: off, the controller plays nothing of the
    // peer's sound while the audio channel stays up. On at start; not stored.
    void setRemoteAudioEnabled(bool enabled);
    // One health report, written out before this returns.
    void dumpDiagnostics(const std::string& reason);

  private:
    Parts parts_;
    DiagnosticsController& diagnostics_;
    Observable<bool>& remoteAudioEnabled_;
};

}  // namespace kavro
