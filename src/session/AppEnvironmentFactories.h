// The composition root's building steps: each makes one session service, or
// one group of objects that only work together, from the platform's services
// and the test seams, filling an empty seam with what the process uses
// itself. Nothing here starts anything. Main thread only.
#pragma once

#include <functional>
#include <memory>
#include <optional>

#include "audio/AudioSessionController.h"
#include "discovery/DiscoveryController.h"
#include "input/ControlledInputSessionController.h"
#include "input/InputSessionController.h"
#include "input/virtual_screen/VirtualScreenController.h"
#include "platform/PlatformServices.h"
#include "runtime/DiagnosticsController.h"
#include "runtime/RuntimeStore.h"
#include "session/PermissionOnboarding.h"
#include "session/SessionController.h"
#include "session/SessionPipelineCoordinator.h"
#include "session/SystemLifecycleController.h"
#include "session/VideoPipelines.h"
#include "transfer/clipboard/ClipboardSessionController.h"
#include "transfer/files/FileTransferSessionController.h"
#include "transfer/files/RemoteFilePasteMonitor.h"

namespace kavro {

// The control channel on the platform's sockets and the displays' fingerprint
// for log lines, unless a test gave its own.
SessionControllerDependencies withPlatformDefaults(SessionControllerDependencies dependencies,
                                                   const platform::PlatformServices& platform);

// The controller's input path; without a worker, one over the platform's HID device.
std::shared_ptr<InputSessionController> makeInputSession(const std::shared_ptr<RuntimeStore>& runtimeStore,
                                                         const platform::PlatformServices& platform,
                                                         InputSessionController::Services services);

// The controlled input path; in the login-window helper the greeter's bridge and poster.
std::shared_ptr<ControlledInputSessionController> makeControlledInputSession(
    const std::shared_ptr<RuntimeStore>& runtimeStore, const platform::PlatformServices& platform,
    bool loginWindowMode, ControlledInputSessionController::Services services);

std::shared_ptr<AudioSessionController> makeAudioSession(const std::shared_ptr<RuntimeStore>& runtimeStore,
                                                         const platform::PlatformServices& platform);

// Asks `pasteboard` whether a paste would take anything, unless a test answers.
std::shared_ptr<FileTransferSessionController> makeFileTransferSession(
    const std::shared_ptr<RuntimeStore>& runtimeStore,
    const std::shared_ptr<platform::Pasteboard>& pasteboard,
    FileTransferSessionController::Services services);

// The paste key anywhere on this desktop pulls the peer's kept offer, switched
// by the transfer controller with the session. Null without a key observer:
// then a kept offer is never pulled.
std::shared_ptr<RemoteFilePasteMonitor> makePasteMonitor(
    const platform::PlatformServices& platform,
    const std::shared_ptr<FileTransferSessionController>& transfer);

// The peer's Control+V on this desktop, for the transfer controller, which knows nothing of input.
std::shared_ptr<InjectedPasteTarget> makeInjectedPasteForwarder(
    std::weak_ptr<FileTransferSessionController> transfer);

// Every channel a session starts, in the order they start.
std::shared_ptr<SessionPipelineCoordinator> makePipelineCoordinator(
    const VideoPipelines& video, std::shared_ptr<ControllerInputChannel> input,
    const std::shared_ptr<ControlledInputSessionController>& controlledInput,
    const std::shared_ptr<AudioSessionController>& audio,
    const std::shared_ptr<ClipboardSessionController>& clipboard, ControlledPipelineProfile profile);

// Discovery on the platform's interfaces and sockets, sharing the session's
// peer admission; what it hears goes to the session controller while that lives.
std::shared_ptr<DiscoveryController> makeDiscovery(const std::shared_ptr<RuntimeStore>& runtimeStore,
                                                   const PeerIdentity& localIdentity,
                                                   const platform::PlatformServices& platform,
                                                   const std::shared_ptr<SessionController>& session,
                                                   DiscoveryServiceDependencies dependencies);

// The pixel size of the display that holds the main window, else of the primary display.
LocalDisplaySizeProvider localDisplaySize(std::shared_ptr<const platform::DisplayServices> displays,
                                          std::function<std::optional<uint32_t>()> windowDisplayID);

VirtualScreenServices desktopVirtualScreenServices(const platform::PlatformServices& platform);

// The lifecycle controller with its views of the session, discovery and the
// virtual screen, which it holds weakly: the owner keeps them.
struct SystemLifecycleParts {
    std::shared_ptr<LifecycleSessionHandler> session;
    std::shared_ptr<LifecycleDiscovery> discovery;
    std::shared_ptr<LifecycleVirtualScreen> virtualScreen;
    std::shared_ptr<SystemLifecycleController> controller;
};
SystemLifecycleParts makeSystemLifecycle(const std::shared_ptr<RuntimeStore>& runtimeStore,
                                         const std::shared_ptr<SessionController>& session,
                                         const std::shared_ptr<DiscoveryController>& discovery,
                                         const std::shared_ptr<VirtualScreenController>& virtualScreen,
                                         const std::shared_ptr<PermissionServices>& permissionServices,
                                         const platform::PlatformServices& platform);

}  // namespace kavro
