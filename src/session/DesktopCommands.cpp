#include "session/DesktopCommands.h"

#include "runtime/Logger.h"

namespace kavro {

DesktopCommands::DesktopCommands(Parts parts, DiagnosticsController& diagnostics,
                                 Observable<bool>& remoteAudioEnabled)
    : parts_(std::move(parts)), diagnostics_(diagnostics), remoteAudioEnabled_(remoteAudioEnabled) {}

void DesktopCommands::mainButtonPressed() {
    const RuntimeSnapshot& snapshot = parts_.runtimeStore->snapshot();
    const auto selected = snapshot.discoveryInventory.selectedPeer();
    logInfo("UI", "main button pressed session=" + rawString(snapshot.session) +
                      " selected_peer=" + (selected ? selected->ipAddress : std::string("-")));
    switch (parts_.runtimeStore->snapshot().session) {
        case SessionState::connectingController:
        case SessionState::connectingControlled:
        case SessionState::waitingFirstVideo:
        case SessionState::connectedController:
        case SessionState::connectedControlled:
        case SessionState::reconnecting:
            parts_.sessionController->disconnect("local user", true, "mainButtonPressed()");
            break;
        case SessionState::idle:
        case SessionState::discovering:
        case SessionState::peerFound:
        case SessionState::error:
            parts_.sessionController->connectSelectedPeer();
            break;
        case SessionState::disconnecting:
            break;
    }
}

void DesktopCommands::connectSelectedPeer() {
    logMessage("INFO", "UI", "connect selected peer action");
    parts_.sessionController->connectSelectedPeer();
}

void DesktopCommands::disconnect(const std::string& reason) {
    logMessage("INFO", "UI", "disconnect action");
    parts_.sessionController->disconnect(reason, true, "disconnect(reason:)");
}

void DesktopCommands::selectPeer(const std::string& peerID) {
    parts_.runtimeStore->selectPeer(peerID);
}

void DesktopCommands::setVideoQuality(VideoQualityMode mode) {
    parts_.sessionController->setDesiredVideoQuality(mode);
}

void DesktopCommands::setVirtualScreenDirection(VirtualScreenState side) {
    if (parts_.virtualScreenDirection) parts_.virtualScreenDirection->setDirection(side);
}

void DesktopCommands::cancelFileTransfer() {
    if (parts_.fileTransferSessionController) parts_.fileTransferSessionController->cancelActiveTransfer();
}

void DesktopCommands::refreshPermissionReport(const std::string& reason) {
    if (parts_.permissionOnboarding) parts_.permissionOnboarding->refreshPermissionReport(reason);
}

void DesktopCommands::startInstallerPermissionOnboarding() {
    if (parts_.permissionOnboarding) parts_.permissionOnboarding->startInstallerPermissionOnboarding();
}

void DesktopCommands::requestScreenRecordingPermission() {
    if (parts_.permissionOnboarding) parts_.permissionOnboarding->requestScreenRecordingPermission();
}

void DesktopCommands::requestAccessibilityPermission() {
    if (parts_.permissionOnboarding) parts_.permissionOnboarding->requestAccessibilityPermission();
}

void DesktopCommands::requestServiceRepair() {
    if (parts_.permissionOnboarding) parts_.permissionOnboarding->requestServiceRepair();
}

void DesktopCommands::requestUSBRefresh(const std::string& reason) {
    if (parts_.usbAttachWatch) parts_.usbAttachWatch->requestUSBRefresh(reason);
}

void DesktopCommands::setLaunchAtLoginEnabled(bool enabled) {
    if (parts_.usbAttachWatch) parts_.usbAttachWatch->setLaunchAtLoginEnabled(enabled);
}

void DesktopCommands::setRemoteAudioEnabled(bool enabled) {
    remoteAudioEnabled_.set(enabled);
    parts_.audioSessionController->setPlaybackEnabled(enabled);
}

void DesktopCommands::dumpDiagnostics(const std::string& reason) {
    logInfo("UI", "diagnostics dump action reason=" + reason);
    diagnostics_.writeReport(reason);
    flushLogQueue();
}

}  // namespace kavro
