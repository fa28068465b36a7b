#include "ui/TrayStatusItemController.h"

#include <fcntl.h>
#include <unistd.h>

#include "base/FileSystem.h"
#include "base/Text.h"
#include "runtime/Logger.h"
#include "runtime/RuntimeStore.h"
#include "session/AppEnvironment.h"
#include "ui/AppModel.h"
#include "ui/WindowCoordinator.h"

namespace kavro {

namespace {

constexpr const char* tag = "TRAY";
constexpr const char* logTag = "TRAY][LOG";

// The folder of the configured log path, read again after a failed preparation.
std::string configuredLogFolder() {
    flushLogQueue();
    return parentPath(standardizedPath(currentLogFilePath()));
}

}  // namespace

TrayStatusItemController::TrayStatusItemController(std::shared_ptr<AppModel> model,
                                                   std::shared_ptr<AppEnvironment> environment,
                                                   std::shared_ptr<RuntimeStore> runtimeStore,
                                                   StatusItemHost& host, TrayStatusItemServices services)
    : model_(std::move(model)),
      environment_(std::move(environment)),
      runtimeStore_(std::move(runtimeStore)),
      host_(host),
      services_(std::move(services)) {
    installHandlers();
    // The square item of the system status bar has the length -2.0.
    logInfo(tag, "status item installed left=show-window right=menu button=" + flagText(host_.hasButton()) +
                     " length=-2.0");
}

void TrayStatusItemController::statusItemClicked(std::optional<StatusClickEvent> event) {
    if (!event) {
        showMainWindow("unknown-event");
        return;
    }
    logInfo(tag, "status click event=" + std::to_string(static_cast<int>(*event)));
    if (*event == StatusClickEvent::rightMouseDown || *event == StatusClickEvent::rightMouseUp) {
        logInfo(tag, "right click -> open menu");
        host_.popUpMenu(buildMenu());
        return;
    }
    showMainWindow("left-click");
}

void TrayStatusItemController::showMainWindow(const std::string& source) {
    logInfo(tag, source + " -> show main window");
    if (services_.coordinator) {
        services_.coordinator->presentMainWindowOnRequest();
    } else {
        logMessage("WARN", tag, "show main window failed: main window not available");
    }
}

TrayMenuState TrayStatusItemController::menuState() const {
    TrayMenuState state;
    state.useChinese = model_->useChinese.get();
    state.autoConnectEnabled = model_->autoConnectEnabled.get();
    state.overwriteSameName = model_->overwriteSameName.get();
    state.launchAtLogin = model_->launchAtLogin.get();
    state.coldBootRemoteEnabled = model_->coldBootRemoteEnabled.get();
    state.remoteAudioEnabled = model_->remoteAudioEnabled.get();
    state.diskAtRemote = model_->diskAtRemote.get();
    state.otherDeviceAtRemote = model_->otherDeviceAtRemote.get();
    state.videoQualityMode = environment_->videoQualityMode.get();
    const RuntimeSnapshot& snapshot = runtimeStore_->snapshot();
    state.session = snapshot.session;
    state.virtualScreen = snapshot.virtualScreen;
    if (!services_.desktopPointerReachable) {
        state.virtualScreenUnavailable =
            state.useChinese ? virtualScreenNeedsX11Chinese : virtualScreenNeedsX11;
    } else if (!commands().hasVirtualScreen()) {
        state.virtualScreenUnavailable =
            state.useChinese ? "此版本尚无虚拟屏" : "The virtual screen is not part of this build";
    }
    return state;
}

TrayMenu TrayStatusItemController::buildMenu() {
    // The status is read off the GUI thread; the menu follows it once it arrives.
    model_->refreshStartupStatus();
    return buildTrayMenu(menuState());
}

void TrayStatusItemController::setLanguage(bool chinese) {
    model_->useChinese.set(chinese);
    model_->persistLanguagePreference();
    logInfo("UI][LANG", chinese ? "language changed to zh-CN" : "language changed to en-US");
}

void TrayStatusItemController::setRemoteAudio(bool enabled) {
    // The controller's playback follows the switch; the audio channel stays up.
    model_->remoteAudioEnabled.set(enabled);
    commands().setRemoteAudioEnabled(enabled);
}

void TrayStatusItemController::installHandlers() {
    using A = TrayAction;
    const auto on = [this](A action, TrayActionHandler handler) {
        handlers_[static_cast<size_t>(action)] = std::move(handler);
    };
    on(A::statusItemClicked, [this](auto&) { statusItemClicked(StatusClickEvent::leftMouseDown); });
    on(A::enableAutoConnect, [this](auto&) { model_->autoConnectEnabled.set(true); });
    on(A::disableAutoConnect, [this](auto&) {
        model_->autoConnectEnabled.set(false);
        commands().disconnect("local user");
    });
    on(A::selectVirtualScreen, [this](const std::string& object) {
        if (auto side = fromRawValue<VirtualScreenState>(object)) commands().setVirtualScreenDirection(*side);
    });
    on(A::useStandardVideoQuality, [this](auto&) { commands().setVideoQuality(VideoQualityMode::standard); });
    on(A::useUltraVideoQuality, [this](auto&) { commands().setVideoQuality(VideoQualityMode::ultra); });
    on(A::useOverwriteConflictPolicy, [this](auto&) { model_->overwriteSameName.set(true); });
    on(A::useRenameConflictPolicy, [this](auto&) { model_->overwriteSameName.set(false); });
    on(A::useChinese, [this](auto&) { setLanguage(true); });
    on(A::useEnglish, [this](auto&) { setLanguage(false); });
    on(A::enableLaunchAtLogin, [this](auto&) { model_->handleLaunchAtLoginMenuRequest(true); });
    on(A::disableLaunchAtLogin, [this](auto&) { model_->handleLaunchAtLoginMenuRequest(false); });
    on(A::enableColdBootRemote, [this](auto&) { model_->handleColdBootRemoteMenuRequest(true); });
    on(A::disableColdBootRemote, [this](auto&) { model_->handleColdBootRemoteMenuRequest(false); });
    on(A::enableRemoteAudio, [this](auto&) { setRemoteAudio(true); });
    on(A::disableRemoteAudio, [this](auto&) { setRemoteAudio(false); });
    on(A::resetUSBDevice, [this](auto&) { commands().requestUSBRefresh("tray manual device reset"); });
    on(A::noopMenuAction, [](auto&) {});
    on(A::openLogDirectory, [this](auto&) { openLogDirectory(); });
    on(A::revealLogFile, [this](auto&) { revealLogFile(); });
    on(A::openLogFile, [this](auto&) { openLogFile(); });
    on(A::copyLogPath, [this](auto&) { copyLogPath(); });
    on(A::selectPeer, [this](const std::string& object) { commands().selectPeer(object); });
    on(A::quitApplication, [this](auto&) { model_->requestApplicationQuit(); });
}

DesktopCommands& TrayStatusItemController::commands() const {
    return environment_->commands();
}

const TrayActionHandler& TrayStatusItemController::handler(TrayAction action) const {
    return handlers_.at(static_cast<size_t>(action));
}

void TrayStatusItemController::perform(TrayAction action, const std::string& representedObject) {
    handler(action)(representedObject);
}

TrayStatusItemController::PreparedLogFile TrayStatusItemController::prepareLogFileURL() {
    // Every line queued before the click is in the file, and the path is the settled one.
    flushLogQueue();
    const std::string path = standardizedPath(currentLogFilePath());
    if (auto failure = createDirectories(parentPath(path), 0755)) return {std::nullopt, failure->description};
    if (!pathExists(path)) {
        const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0644);
        if (fd < 0) return {std::nullopt, "Unable to create log file at " + path};
        ::close(fd);
    }
    return {path, {}};
}

void TrayStatusItemController::onWorkspaceQueue(std::function<void(platform::Workspace&)> work) {
    auto workspace = services_.workspace;
    if (!workspace) return;
    if (!services_.workspaceQueue) {
        work(*workspace);
        return;
    }
    services_.workspaceQueue->post([workspace, work = std::move(work)] { work(*workspace); });
}

void TrayStatusItemController::openLogDirectory() {
    const PreparedLogFile prepared = prepareLogFileURL();
    if (prepared.path) {
        const std::string folder = parentPath(*prepared.path);
        onWorkspaceQueue([folder](platform::Workspace& workspace) { workspace.openPath(folder); });
        logInfo(logTag, "open directory requested path=" + folder);
        return;
    }
    const std::string folder = configuredLogFolder();
    logMessage("ERROR", logTag, "open directory prepare failed path=" + folder + " error=" + prepared.error);
    onWorkspaceQueue([folder](platform::Workspace& workspace) { workspace.openPath(folder); });
}

void TrayStatusItemController::revealLogFile() {
    const PreparedLogFile prepared = prepareLogFileURL();
    if (prepared.path) {
        onWorkspaceQueue([path = *prepared.path](platform::Workspace& workspace) {
            const bool selected = workspace.selectFile(path);
            if (!selected) workspace.openPath(parentPath(path));
            logInfo(logTag, "reveal requested path=" + path + " selected=" + flagText(selected));
        });
        return;
    }
    flushLogQueue();
    const std::string path = standardizedPath(currentLogFilePath());
    logMessage("ERROR", logTag, "reveal failed path=" + path + " error=" + prepared.error);
    onWorkspaceQueue(
        [folder = parentPath(path)](platform::Workspace& workspace) { workspace.openPath(folder); });
}

void TrayStatusItemController::openLogFile() {
    const PreparedLogFile prepared = prepareLogFileURL();
    if (!prepared.path) {
        logMessage("ERROR", logTag, "open failed error=" + prepared.error);
        return;
    }
    onWorkspaceQueue([path = *prepared.path](platform::Workspace& workspace) { workspace.openPath(path); });
    logInfo(logTag, "open requested path=" + *prepared.path);
}

void TrayStatusItemController::copyLogPath() {
    flushLogQueue();
    const std::string path = currentLogFilePath();
    const bool copied = services_.writePasteboardString && services_.writePasteboardString(path);
    logInfo(logTag, "copy path result=" + flagText(copied) + " path=" + path);
}

}  // namespace kavro
