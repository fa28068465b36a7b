#include "session/AppEnvironmentFactories.h"

#include "input/hid/HIDAsyncDeviceWorker.h"
#include "platform/Displays.h"
#include "session/AudioChannel.h"
#include "session/ClipboardChannel.h"
#include "session/InputChannels.h"

namespace kavro {

namespace {

// The lifecycle controller's view of the session controller and of discovery;
// both are gone only with the environment.
class SessionLifecycleHandler final : public LifecycleSessionHandler {
  public:
    explicit SessionLifecycleHandler(std::weak_ptr<SessionController> session)
        : session_(std::move(session)) {}
    void handleSystemWillSuspend(const std::string& reason, bool notifyPeer) override {
        if (auto session = session_.lock()) session->handleSystemWillSuspend(reason, notifyPeer);
    }
    void handleSystemDisplayUnavailable(const std::string& reason) override {
        if (auto session = session_.lock()) session->handleSystemDisplayUnavailable(reason);
    }
    void handleSystemResume(const std::string& reason) override {
        if (auto session = session_.lock()) session->handleSystemResume(reason);
    }
    void handleDisplayConfigurationChanged(const std::string& reason, const std::string& oldTopology,
                                           const std::string& newTopology) override {
        if (auto session = session_.lock()) {
            session->handleDisplayConfigurationChanged(reason, oldTopology, newTopology);
        }
    }

  private:
    std::weak_ptr<SessionController> session_;
};

class InjectedPasteForwarder final : public InjectedPasteTarget {
  public:
    explicit InjectedPasteForwarder(std::weak_ptr<FileTransferSessionController> transfer)
        : transfer_(std::move(transfer)) {}
    void handleInjectedPaste() override {
        if (auto transfer = transfer_.lock()) transfer->handleInjectedPaste();
    }

  private:
    std::weak_ptr<FileTransferSessionController> transfer_;
};

class VirtualScreenLifecycle final : public LifecycleVirtualScreen {
  public:
    explicit VirtualScreenLifecycle(std::weak_ptr<VirtualScreenController> controller)
        : controller_(std::move(controller)) {}
    void forceExit(const std::string& reason) override {
        if (auto controller = controller_.lock()) controller->forceExit(reason);
    }

  private:
    std::weak_ptr<VirtualScreenController> controller_;
};

class DiscoveryLifecycleControl final : public LifecycleDiscovery {
  public:
    explicit DiscoveryLifecycleControl(std::weak_ptr<DiscoveryController> discovery)
        : discovery_(std::move(discovery)) {}
    void restart() override {
        if (auto discovery = discovery_.lock()) discovery->restart();
    }

  private:
    std::weak_ptr<DiscoveryController> discovery_;
};

}  // namespace

SessionControllerDependencies withPlatformDefaults(SessionControllerDependencies dependencies,
                                                   const platform::PlatformServices& platform) {
    // The control channel, discovery and the session controller share one peer admission.
    if (!dependencies.peerAdmission) dependencies.peerAdmission = std::make_shared<LinkPeerAdmission>();
    if (!dependencies.processes) dependencies.processes = platform.processes;
    if (!dependencies.makeControlChannel) {
        dependencies.makeControlChannel =
            [sockets = platform.sockets,
             admission = dependencies.peerAdmission](ControlService::MessageHandler handler) {
                ControlServiceDependencies control;
                control.sockets = sockets;
                control.peerAdmission = admission;
                return std::make_shared<ControlServiceChannel>(
                    ControlService::create(std::move(handler), control));
            };
    }
    if (!dependencies.displayTopology) {
        dependencies.displayTopology = [displays = platform.displays] {
            return platform::currentDisplayFingerprint(*displays).description();
        };
    }
    return dependencies;
}

std::shared_ptr<InputSessionController> makeInputSession(const std::shared_ptr<RuntimeStore>& runtimeStore,
                                                         const platform::PlatformServices& platform,
                                                         InputSessionController::Services services) {
    if (!services.hidWorker) services.hidWorker = std::make_shared<HIDAsyncDeviceWorker>(platform.hidDevices);
    return InputSessionController::create(runtimeStore, std::move(services));
}

std::shared_ptr<ControlledInputSessionController> makeControlledInputSession(
    const std::shared_ptr<RuntimeStore>& runtimeStore, const platform::PlatformServices& platform,
    bool loginWindowMode, ControlledInputSessionController::Services services) {
    // The login-window helper's keys reach the greeter through the login-window bridge, its pointer
    // and wheel through the greeter's poster, on a connection of its own; the main display is the
    // one this process's display (the greeter's) shows.
    if (!services.injector && !services.poster && !loginWindowMode)
        services.poster = platform.inputEventPoster;
    if (loginWindowMode && !services.loginWindowBridge && platform.loginWindowEvents) {
        services.loginWindowBridge = std::make_shared<LoginWindowInputBridge>(platform.loginWindowEvents);
    }
    if (loginWindowMode && !services.loginWindowPoster && platform.loginWindowPointerEvents) {
        services.loginWindowPoster = std::make_shared<LoginWindowEventPoster>(
            platform.loginWindowPointerEvents, platform.inputEventPoster, platform.processes);
    }
    if (!services.permissionProbes) services.permissionProbes = platform.permissionProbes;
    return ControlledInputSessionController::create(runtimeStore, loginWindowMode, std::move(services));
}

std::shared_ptr<AudioSessionController> makeAudioSession(const std::shared_ptr<RuntimeStore>& runtimeStore,
                                                         const platform::PlatformServices& platform) {
    return AudioSessionController::create(
        runtimeStore, AudioSessionController::Services::make(AudioPlatformServices{
                          platform.audioCapture, platform.audioOutput, platform.sockets}));
}

std::shared_ptr<FileTransferSessionController> makeFileTransferSession(
    const std::shared_ptr<RuntimeStore>& runtimeStore,
    const std::shared_ptr<platform::Pasteboard>& pasteboard,
    FileTransferSessionController::Services services) {
    if (!services.isLocalPasteboardEmpty) {
        // Empty unless it holds something a paste would take: files, text or a picture.
        services.isLocalPasteboardEmpty = [weakPasteboard = std::weak_ptr(pasteboard)] {
            const auto board = weakPasteboard.lock();
            return !board ||
                   (!board->uriList() && !board->text() && !board->pngData() && !board->otherImage());
        };
    }
    return FileTransferSessionController::create(runtimeStore, std::move(services));
}

std::shared_ptr<RemoteFilePasteMonitor> makePasteMonitor(
    const platform::PlatformServices& platform,
    const std::shared_ptr<FileTransferSessionController>& transfer) {
    if (!platform.keyDownMonitor) return nullptr;
    auto pasteMonitor = RemoteFilePasteMonitor::create(platform.keyDownMonitor);
    pasteMonitor->onPaste = [weakTransfer = std::weak_ptr(transfer)] {
        if (auto transfer = weakTransfer.lock()) transfer->pasteRemoteOffer("Command+V monitor");
    };
    transfer->setPasteMonitorSwitch([weakMonitor = std::weak_ptr(pasteMonitor)](bool running) {
        const auto monitor = weakMonitor.lock();
        if (!monitor) return;
        if (running) {
            monitor->start();
        } else {
            monitor->stop();
        }
    });
    return pasteMonitor;
}

std::shared_ptr<InjectedPasteTarget> makeInjectedPasteForwarder(
    std::weak_ptr<FileTransferSessionController> transfer) {
    return std::make_shared<InjectedPasteForwarder>(std::move(transfer));
}

std::shared_ptr<SessionPipelineCoordinator> makePipelineCoordinator(
    const VideoPipelines& video, std::shared_ptr<ControllerInputChannel> input,
    const std::shared_ptr<ControlledInputSessionController>& controlledInput,
    const std::shared_ptr<AudioSessionController>& audio,
    const std::shared_ptr<ClipboardSessionController>& clipboard, ControlledPipelineProfile profile) {
    return std::make_shared<SessionPipelineCoordinator>(
        std::vector<PipelineChannel>{
            {ChannelKind::video, ChannelSide::controller, video.controller},
            {ChannelKind::video, ChannelSide::controlled, video.controlled},
            {ChannelKind::input, ChannelSide::controller, std::move(input)},
            {ChannelKind::input, ChannelSide::controlled,
             std::make_shared<SessionControlledInputChannel>(controlledInput)},
            {ChannelKind::audio, ChannelSide::both, std::make_shared<AudioSessionChannel>(audio)},
            {ChannelKind::clipboard, ChannelSide::both, std::make_shared<ClipboardSessionChannel>(clipboard)},
        },
        profile);
}

std::shared_ptr<DiscoveryController> makeDiscovery(const std::shared_ptr<RuntimeStore>& runtimeStore,
                                                   const PeerIdentity& localIdentity,
                                                   const platform::PlatformServices& platform,
                                                   const std::shared_ptr<SessionController>& session,
                                                   DiscoveryServiceDependencies dependencies) {
    if (!dependencies.interfaceProvider) dependencies.interfaceProvider = platform.networkInterfaces;
    if (!dependencies.sockets) dependencies.sockets = platform.sockets;
    if (!dependencies.peerAdmission) dependencies.peerAdmission = session->peerAdmission();
    std::weak_ptr<SessionController> weakSession = session;
    return DiscoveryController::create(
        runtimeStore, localIdentity,
        [weakSession](const DiscoveryControlMessage& message, const std::string& source) {
            if (auto session = weakSession.lock()) {
                session->handleControlMessage(IncomingControlEnvelope{source, message}, "udp-fallback");
            }
        },
        [weakSession](const std::optional<LocalNetworkInterfaceSnapshot>& interface) {
            if (auto session = weakSession.lock()) session->updateLocalInterface(interface);
        },
        [weakSession](const DiscoveredPeerSnapshot& peer) {
            if (auto session = weakSession.lock()) session->handlePeerLost(peer);
        },
        std::move(dependencies));
}

LocalDisplaySizeProvider localDisplaySize(std::shared_ptr<const platform::DisplayServices> displays,
                                          std::function<std::optional<uint32_t>()> windowDisplayID) {
    return [displays = std::move(displays),
            windowDisplayID = std::move(windowDisplayID)]() -> std::optional<DisplayPixelSize> {
        uint32_t id = windowDisplayID ? windowDisplayID().value_or(0) : 0;
        if (id == 0) id = displays->mainDisplayID();
        if (id == 0) return std::nullopt;
        if (const auto mode = displays->currentMode(id);
            mode && mode->pixelWidth > 0 && mode->pixelHeight > 0) {
            return DisplayPixelSize{mode->pixelWidth, mode->pixelHeight};
        }
        const int64_t width = displays->pixelsWide(id);
        const int64_t height = displays->pixelsHigh(id);
        if (width <= 0 || height <= 0) return std::nullopt;
        return DisplayPixelSize{width, height};
    };
}

VirtualScreenServices desktopVirtualScreenServices(const platform::PlatformServices& platform) {
    return {platform.virtualScreenEventTaps,
            platform.globalPointer,
            platform.displays,
            platform.permissionProbes,
            platform::UserDefaults::standard(),
            nullptr};
}

SystemLifecycleParts makeSystemLifecycle(const std::shared_ptr<RuntimeStore>& runtimeStore,
                                         const std::shared_ptr<SessionController>& session,
                                         const std::shared_ptr<DiscoveryController>& discovery,
                                         const std::shared_ptr<VirtualScreenController>& virtualScreen,
                                         const std::shared_ptr<PermissionServices>& permissionServices,
                                         const platform::PlatformServices& platform) {
    SystemLifecycleParts parts;
    parts.virtualScreen = std::make_shared<VirtualScreenLifecycle>(virtualScreen);
    parts.session = std::make_shared<SessionLifecycleHandler>(session);
    parts.discovery = std::make_shared<DiscoveryLifecycleControl>(discovery);
    SystemLifecycleDependencies lifecycle;
    lifecycle.currentPermissionReport = [permissionServices] { return permissionServices->currentReport(); };
    lifecycle.notificationCenter = platform.systemNotifications;
    lifecycle.currentDisplayFingerprint = [displays = platform.displays] {
        return platform::currentDisplayFingerprint(*displays);
    };
    parts.controller = SystemLifecycleController::create(runtimeStore, parts.session, parts.discovery,
                                                         parts.virtualScreen, std::move(lifecycle));
    return parts;
}

}  // namespace kavro
