#include "ui/WindowCoordinator.h"

#include <algorithm>
#include <cmath>

#include "base/Text.h"
#include "runtime/Logger.h"
#include "ui/AppModel.h"
#include "ui/PeerVersionText.h"

namespace kavro {

namespace {

constexpr const char* titlePrefix = "Kavro  20260825.5 <--> ";
constexpr const char* titleWithoutPeer = "未连接";
constexpr double initialSizeFactor = 0.425;
constexpr double placementMargin = 24;
constexpr double startupRetryDelays[] = {0, 0.35, 1.0, 2.5, 5.0};
constexpr double deferredHideDelaySeconds = 0.35;

}  // namespace

std::string mainWindowTitle(const RuntimeSnapshot& snapshot) {
    const auto version = normalizedVersionText(snapshot.peer.version);
    return std::string(titlePrefix) + (version ? *version : titleWithoutPeer);
}

Rect initialMainWindowFrame(const ScreenDescription& screen) {
    const Rect& full = screen.frame;
    const Rect& visible = screen.visibleFrame;
    const double width = std::min(
        std::max(mainWindowMinimumSize.width, std::floor(full.width * initialSizeFactor)), visible.width);
    const double height = std::min(
        std::max(mainWindowMinimumSize.height, std::floor(full.height * initialSizeFactor)), visible.height);
    const double x = std::max(visible.minX(), visible.maxX() - width - placementMargin);
    // Measured from the bottom of the visible area; the title bar never leaves its top.
    const double y = std::max(visible.minY(), visible.maxY() - placementMargin - height);
    return {x, y, width, height};
}

std::string localDisplayResolutionText(const ScreenDescription& screen) {
    if (screen.modePixelSize && screen.modePixelSize->width > 0 && screen.modePixelSize->height > 0) {
        return std::to_string(static_cast<int64_t>(screen.modePixelSize->width)) + "x" +
               std::to_string(static_cast<int64_t>(screen.modePixelSize->height));
    }
    const auto width = static_cast<int64_t>(std::round(screen.frame.width * screen.backingScaleFactor));
    const auto height = static_cast<int64_t>(std::round(screen.frame.height * screen.backingScaleFactor));
    if (width <= 0 || height <= 0) return "-";
    return std::to_string(width) + "x" + std::to_string(height);
}

std::shared_ptr<WindowCoordinator> WindowCoordinator::create(std::shared_ptr<ApplicationPresence> application,
                                                             std::shared_ptr<Executor> executor,
                                                             std::function<bool()> terminationAccepted) {
    return std::shared_ptr<WindowCoordinator>(
        new WindowCoordinator(std::move(application), std::move(executor), std::move(terminationAccepted)));
}

WindowCoordinator::WindowCoordinator(std::shared_ptr<ApplicationPresence> application,
                                     std::shared_ptr<Executor> executor,
                                     std::function<bool()> terminationAccepted)
    : application_(std::move(application)),
      executor_(std::move(executor)),
      terminationAccepted_(std::move(terminationAccepted)) {}

std::shared_ptr<CoordinatedWindow> WindowCoordinator::currentWindow() {
    if (mainWindow_) return mainWindow_;
    return application_->findMainWindow();
}

void WindowCoordinator::presentMainWindowOnRequest(const platform::ActivationData& activation) {
    auto window = currentWindow();
    if (!window) {
        logMessage("WARN", "TRAY", "show main window failed: main window not available");
        return;
    }
    presentMainWindow(window, "user-request", false, activation);
}

void WindowCoordinator::presentWhenDialogAnswered(const std::shared_ptr<CoordinatedWindow>& window,
                                                  const std::string& reason, bool initial) {
    if (!dialogOpen()) {
        presentMainWindow(window, reason, initial);
        return;
    }
    const bool waiting = deferredPresentation_.has_value();
    deferredPresentation_ =
        DeferredPresentation{reason, initial || (waiting && deferredPresentation_->initial)};
    logInfo("WINDOW", "main window presentation waits for the desktop's dialog reason=" + reason);
    if (waiting) return;
    std::weak_ptr<WindowCoordinator> weak = weak_from_this();
    dialogCheck_ = executor_->postAfter(dialogCheckSeconds, [weak] {
        if (auto coordinator = weak.lock()) coordinator->checkDeferredPresentation();
    });
}

void WindowCoordinator::checkDeferredPresentation() {
    if (!deferredPresentation_) return;
    if (dialogOpen()) {
        std::weak_ptr<WindowCoordinator> weak = weak_from_this();
        dialogCheck_ = executor_->postAfter(dialogCheckSeconds, [weak] {
            if (auto coordinator = weak.lock()) coordinator->checkDeferredPresentation();
        });
        return;
    }
    const DeferredPresentation deferred = *std::exchange(deferredPresentation_, std::nullopt);
    if (auto window = currentWindow())
        presentMainWindow(window, deferred.reason, deferred.initial && !didCompleteInitialPresentation_);
}

void WindowCoordinator::configureMainWindow(const std::shared_ptr<CoordinatedWindow>& window,
                                            const std::shared_ptr<AppModel>& model,
                                            const RuntimeSnapshot& snapshot) {
    if (!window) return;
    model_ = model;
    mainWindow_ = window;

    const std::string title = mainWindowTitle(snapshot);
    if (title != lastAppliedWindowTitle_ || window->title() != title) {
        lastAppliedWindowTitle_ = title;
        window->setTitle(title);
        logInfo("WINDOW][TITLE", "value=" + title);
    }
    window->configureAppearance(mainWindowMinimumSize);
    logDisplaySignature(window, "configure");

    if (!didApplyInitialFrame_) {
        if (auto screen = window->screen()) {
            didApplyInitialFrame_ = true;
            window->setFrame(initialMainWindowFrame(*screen));
        }
    }

    // Hidden while controlled, the window has only the tray to come back by; without one it comes back
    // when the session ends, or the card and the menu would be out of reach.
    const bool controlledSessionEnded =
        lastConfiguredRole_ == SessionRole::controlled && snapshot.role != SessionRole::controlled;
    lastConfiguredRole_ = snapshot.role;
    const bool statusArea = !desktop_.statusAreaPresent || desktop_.statusAreaPresent();
    if (controlledSessionEnded && hiddenToBackground_ && !statusArea) {
        logInfo("WINDOW",
                "controlled session ended and the desktop has no status area action=show-main-window");
        presentWhenDialogAnswered(window, "controlled-session-ended-no-status-area", false);
    }

    if (pendingPresentationReason_ && !didCompleteInitialPresentation_) {
        const std::string reason = *std::exchange(pendingPresentationReason_, std::nullopt);
        presentWhenDialogAnswered(window, reason, true);
        return;
    }
    if (pendingMinimizeReason_) {
        const std::string reason = *std::exchange(pendingMinimizeReason_, std::nullopt);
        std::weak_ptr<WindowCoordinator> weak = weak_from_this();
        executor_->post([weak, reason] {
            if (auto coordinator = weak.lock()) coordinator->hideMainWindowToBackground(reason);
        });
    }
}

void WindowCoordinator::requestInitialPresentation(const std::string& reason) {
    if (didCompleteInitialPresentation_) return;
    pendingPresentationReason_ = reason;
    auto window = currentWindow();
    if (!window) {
        logInfo("WINDOW", "initial presentation deferred reason=" + reason);
        return;
    }
    pendingPresentationReason_.reset();
    presentWhenDialogAnswered(window, reason, true);
}

void WindowCoordinator::cancelStartupRetries() {
    for (auto& item : startupPresentationWorkItems_) item.cancel();
    startupPresentationWorkItems_.clear();
}

void WindowCoordinator::scheduleStartupPresentationRetries(const std::string& reason) {
    cancelStartupRetries();
    std::weak_ptr<WindowCoordinator> weak = weak_from_this();
    for (int attempt = 0; attempt < static_cast<int>(std::size(startupRetryDelays)); ++attempt) {
        startupPresentationWorkItems_.push_back(
            executor_->postAfter(startupRetryDelays[attempt], [weak, reason, attempt] {
                auto coordinator = weak.lock();
                if (!coordinator) return;
                auto window = coordinator->currentWindow();
                if (!window) {
                    coordinator->pendingPresentationReason_ = reason;
                    logInfo("WINDOW][STARTUP", "presentation retry deferred reason=" + reason +
                                                   " attempt=" + std::to_string(attempt + 1));
                    return;
                }
                coordinator->presentWhenDialogAnswered(
                    window, reason + "-attempt-" + std::to_string(attempt + 1),
                    attempt == 0 && !coordinator->didCompleteInitialPresentation_);
            }));
    }
}

void WindowCoordinator::presentMainWindow(const std::shared_ptr<CoordinatedWindow>& window,
                                          const std::string& reason, bool initial,
                                          const platform::ActivationData& activation) {
    if (!window) return;
    mainWindow_ = window;
    deferredPresentation_.reset();
    dialogCheck_.cancel();
    if (window->isMinimized()) window->unminimize();
    hiddenToBackground_ = false;
    window->showRaisedAndActive(activation);
    // With a launcher's data the window itself has asked the window manager, as that data allows.
    if (activation.empty()) application_->requestActivate();

    std::optional<std::string> minimizeReason;
    std::string tag = "TRAY";
    if (initial) {
        didCompleteInitialPresentation_ = true;
        minimizeReason = std::exchange(pendingMinimizeReason_, std::nullopt);
        tag = "WINDOW][STARTUP";
    }
    logInfo(tag, "main window presented reason=" + reason + " visible=" + flagText(window->isVisible()) +
                     " mini=" + flagText(window->isMinimized()) + " key=" + flagText(window->isActive()));
    if (minimizeReason) {
        std::weak_ptr<WindowCoordinator> weak = weak_from_this();
        executor_->postAfter(deferredHideDelaySeconds, [weak, reason = *minimizeReason] {
            if (auto coordinator = weak.lock()) coordinator->hideMainWindowToBackground(reason);
        });
    }
}

void WindowCoordinator::hideMainWindowToBackground(const std::string& reason) {
    auto window = currentWindow();
    if (!window) {
        pendingMinimizeReason_ = reason;
        logInfo("WINDOW", "background hide deferred: main window not available reason=" + reason);
        return;
    }
    mainWindow_ = window;
    // A presentation still waiting for the desktop's dialog must not bring the window back now.
    deferredPresentation_.reset();
    dialogCheck_.cancel();
    if (window->isMinimized()) window->unminimize();
    window->hide();
    hiddenToBackground_ = true;
    logInfo("WINDOW", "main window hidden-to-background reason=" + reason +
                          " visible=" + flagText(window->isVisible()) + " dock_policy=accessory tray=1");
}

void WindowCoordinator::requestAutoMinimize(const std::string& reason) {
    cancelStartupRetries();
    if (didCompleteInitialPresentation_) {
        pendingMinimizeReason_.reset();
        hideMainWindowToBackground(reason);
        return;
    }
    pendingMinimizeReason_ = reason;
    logInfo("WINDOW][STARTUP", "auto minimize deferred until initial presentation reason=" + reason);
    requestInitialPresentation("remote-connect-before-initial-presentation");
}

bool WindowCoordinator::windowShouldClose(const std::shared_ptr<CoordinatedWindow>& window) {
    if (terminationAccepted_ && terminationAccepted_()) {
        logInfo("WINDOW", "close allowed reason=system termination");
        return true;
    }
    if (window) window->hide();
    return false;
}

void WindowCoordinator::windowDidEnterFullScreen() {
    if (auto model = model_.lock()) model->isFullScreen.set(true);
}

void WindowCoordinator::windowDidExitFullScreen() {
    if (auto model = model_.lock()) model->isFullScreen.set(false);
}

void WindowCoordinator::windowDidChangeScreen(const std::shared_ptr<CoordinatedWindow>& window) {
    logDisplaySignature(window, "screen_changed");
}

void WindowCoordinator::windowDidChangeBackingProperties(const std::shared_ptr<CoordinatedWindow>& window) {
    logDisplaySignature(window, "backing_changed");
}

void WindowCoordinator::logDisplaySignature(const std::shared_ptr<CoordinatedWindow>& window,
                                            const std::string& reason) {
    auto target = window ? window : mainWindow_;
    if (!target) return;
    const auto screen = target->screen();
    if (!screen) return;
    const std::string resolution = localDisplayResolutionText(*screen);
    const std::string scale = formatFixed(screen->backingScaleFactor, 2);
    const std::string signature = resolution + "@" + scale;
    if (resolution == "-" || signature == lastLoggedLocalDisplaySignature_) return;
    lastLoggedLocalDisplaySignature_ = signature;
    logInfo("DISPLAY][RESOLUTION", "local_res=" + resolution + " scale=" + scale + " reason=" + reason);
}

}  // namespace kavro
