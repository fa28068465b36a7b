#include "ui/AppModel.h"

#include "base/Text.h"
#include "runtime/Logger.h"
#include "startup/ServerKeepAliveMarker.h"
#include "startup/StartupMarkers.h"

namespace kavro {

namespace {

AlertRequest coldBootAlert(bool enable, bool chinese) {
    AlertRequest alert;
    // No desktop has a page for the system disk's encryption: the text says what to do.
    if (enable) {
        alert.message = chinese ? "开启冷启动远程需要系统盘不加密"
                                : "Cold-boot remote access requires an unencrypted system disk";
        alert.informativeText =
            chinese ? "Kavro 不会静默修改磁盘加密。请用发行版的工具解除系统盘的 LUKS（dm-crypt）加密，"
                      "等待解密完成后重启电脑。"
                    : "Kavro will not silently change disk encryption. Remove the LUKS (dm-crypt) encryption "
                      "of the system disk with your distribution's tools, wait for decryption to complete, "
                      "then restart the computer.";
    } else {
        alert.message =
            chinese ? "关闭冷启动远程后可重新加密系统盘" : "You can encrypt the system disk again";
        alert.informativeText = chinese ? "系统盘重新以 LUKS（dm-crypt）加密后，冷启动第一密码界面将不再能由 "
                                          "Kavro 远程显示。"
                                        : "After the system disk is encrypted again with LUKS (dm-crypt), "
                                          "Kavro cannot display the first cold-boot password screen.";
    }
    alert.buttons = {chinese ? "确定" : "OK", chinese ? "取消" : "Cancel"};
    return alert;
}

}  // namespace

std::string administratorFailureExplanation(const platform::ServiceOperationResult& result, bool chinese) {
    using platform::AdministratorFailure;
    switch (result.administrator) {
        case AdministratorFailure::notAsked:
        case AdministratorFailure::dismissed:
        case AdministratorFailure::refused:
        case AdministratorFailure::timedOut:
            return chinese ? "管理员没有授权。" : "an administrator did not approve it.";
        case AdministratorFailure::toolMissing:
            return chinese ? "无法请求管理员授权：没有安装 pkexec（请安装 pkexec 软件包）。"
                           : "Kavro cannot ask for an administrator: pkexec is not installed (install the "
                             "pkexec package).";
        case AdministratorFailure::noAgent:
            return chinese ? "无法请求管理员授权：桌面没有运行 polkit 认证代理。"
                           : "Kavro cannot ask for an administrator: no polkit authentication agent runs in "
                             "this desktop.";
        case AdministratorFailure::none:
            break;
    }
    return (chinese ? "注册失败：" : "registration failed: ") + result.error;
}

AppModel::AppModel(AppModelDependencies dependencies)
    : startupServices_(std::move(dependencies.startupServices)),
      userDefaults_(dependencies.userDefaults
                        ? std::move(dependencies.userDefaults)
                        : std::make_shared<platform::UserDefaults>(platform::UserDefaults::standard())),
      showAlert_(std::move(dependencies.showAlert)),
      requestTermination_(std::move(dependencies.requestTermination)),
      startupJobs_(dependencies.startupJobs ? std::move(dependencies.startupJobs)
                                            : StartupJobQueue::create()),
      notify_(std::move(dependencies.notify)) {
    coldBootRemoteEnabled.set(startupServices_->diskEncryptionState() == DiskEncryptionState::off);
    if (auto stored = userDefaults_->value(useChineseDefaultsKey); stored && stored->is_boolean()) {
        useChinese.set(stored->get<bool>());
    }
    videoRenderMode.set(VideoRenderMode::stretchFill);
    userDefaults_->remove(renderModeDefaultsKey);
    launchAtLogin.set(startupServices_->launchAtLoginPreference());
    launchAtLoginRequiresApproval.set(false);
    // From here on every assignment of the language is stored; the value read above is not written back.
    languagePersistence_ = useChinese.subscribe([this](const bool&) { persistLanguagePreference(); });
}

int AppModel::showAlert(const AlertRequest& request) {
    return showAlert_ ? showAlert_(request) : 0;
}

void AppModel::handleLaunchAtLoginMenuRequest(bool enabled) {
    logMessage("INFO", "STARTUP][UI", "menu request enabled=" + flagText(enabled));
    auto services = startupServices_;
    std::weak_ptr<AppModel> weak = weak_from_this();
    if (enabled) {
        if (auto error = services->applicationsLocationError()) {
            logMessage("ERROR", "STARTUP][UI",
                       "menu enable rejected reason=" + *error + " action=show-install-location-alert");
            showApplicationsLocationAlert();
            startupJobs_->submit(
                "launch-at-login-rejected", AdministratorPrompt::never,
                [services] {
                    services->recordExplicitPreference(true);
                    return services->startupStatus();
                },
                [weak](const StartupJobOutcome& outcome) {
                    if (auto model = weak.lock()) model->applyStartupStatus(outcome.status);
                });
            return;
        }
    }
    // The person asked: this job may show the administrator's prompt.
    startupJobs_->submit(
        enabled ? "launch-at-login-on" : "launch-at-login-off", AdministratorPrompt::personAsked,
        [services, enabled] {
            services->recordExplicitPreference(enabled);
            std::lock_guard lock(services->operationLock());
            if (enabled) {
                services->enableStartupServices();
            } else {
                services->disableStartupServices();
            }
            return services->startupStatus();
        },
        [weak, enabled](const StartupJobOutcome& outcome) {
            if (auto model = weak.lock()) model->finishLaunchAtLoginRequest(enabled, outcome);
        });
}

void AppModel::finishLaunchAtLoginRequest(bool enabled, const StartupJobOutcome& outcome) {
    const StartupServiceStatus& status = outcome.status;
    applyStartupStatus(status);
    const bool chinese = useChinese.get();
    if (!enabled) {
        if (outcome.administratorFailure) {
            logMessage(
                "WARN", "STARTUP][UI",
                "menu disable incomplete administrator=" + std::string(platform::administratorFailureText(
                                                               outcome.administratorFailure->administrator)));
            notifyPerson((chinese ? "开机启动未完全关闭：" : "Start-up was not fully turned off: ") +
                         administratorFailureExplanation(*outcome.administratorFailure, chinese));
        }
        return;
    }
    if (status.requiresApproval) {
        logMessage("WARN", "STARTUP][UI", "menu enable pending system approval action=keep-checked");
    } else if (!status.enabled) {
        logMessage("ERROR", "STARTUP][UI",
                   "menu enable did not become active approval=0 action=leave-unchecked");
        notifyPerson(
            (chinese ? "开机启动未开启：" : "Start-up was not turned on: ") +
            (outcome.administratorFailure
                 ? administratorFailureExplanation(*outcome.administratorFailure, chinese)
                 : std::string(
                       chinese ? "后台服务未能全部就绪，详情见日志。"
                               : "not every background service could be set up; the log has the details.")));
    }
}

void AppModel::notifyPerson(const std::string& body) {
    logMessage("INFO", "STARTUP][UI", "notification shown text=" + body);
    if (notify_) notify_("Kavro", body);
}

void AppModel::refreshStartupStatus() {
    auto services = startupServices_;
    std::weak_ptr<AppModel> weak = weak_from_this();
    startupJobs_->submit(
        "startup-status", AdministratorPrompt::never, [services] { return services->startupStatus(); },
        [weak](const StartupJobOutcome& outcome) {
            if (auto model = weak.lock()) model->applyStartupStatus(outcome.status);
        });
}

void AppModel::applyStartupStatus(const StartupServiceStatus& status) {
    launchAtLogin.set(status.enabled || status.requiresApproval);
    launchAtLoginRequiresApproval.set(status.requiresApproval);
    const bool marker = serverKeepAliveMarkerExists();
    logMessage("INFO", "STARTUP][STATUS",
               "enabled=" + flagText(status.enabled) + " approval=" + flagText(status.requiresApproval) +
                   " marker=" + flagText(marker) + " daemon=" + serviceStatusLabel(status.daemon) +
                   " loginwindow=" + serviceStatusLabel(status.loginWindow) + " agent=" +
                   serviceStatusLabel(status.agent) + " usb_server=" + serviceStatusLabel(status.usbServer) +
                   " session_server=" + serviceStatusLabel(status.sessionServer));
}

void AppModel::refreshColdBootRemoteState() {
    coldBootRemoteEnabled.set(startupServices_->diskEncryptionState() == DiskEncryptionState::off);
    logMessage("INFO", "STARTUP][COLD_BOOT",
               "status enabled=" + flagText(coldBootRemoteEnabled.get()) +
                   " filevault=" + startupServices_->diskEncryptionStatusOutput());
}

void AppModel::handleColdBootRemoteMenuRequest(bool enabled) {
    refreshColdBootRemoteState();
    if (enabled == coldBootRemoteEnabled.get()) return;
    if (showAlert(coldBootAlert(enabled, useChinese.get())) != 0) return;
    logMessage("INFO", "STARTUP][COLD_BOOT",
               "user requested enabled=" + flagText(enabled) + " action=open-filevault-settings");
}

void AppModel::showApplicationsLocationAlert() {
    const bool chinese = useChinese.get();
    AlertRequest alert;
    alert.message = chinese ? "请先将 Kavro 安装到 /usr" : "Install Kavro under /usr first";
    alert.informativeText =
        chinese
            ? "当前程序从构建目录、下载目录或临时目录运行。登录前服务不能可靠地指向这些位置。请退出程序，"
              "用 .deb 软件包（或 cmake --install）将 Kavro 安装到 /usr 或 /opt，再启动安装后的 kavro "
              "并开启开机启动。"
            : "Startup services cannot reliably target a build folder, Downloads, mounted archives, or "
              "temporary paths. Quit Kavro, install it under /usr or /opt with its .deb package (or cmake "
              "--install), then launch the installed kavro and enable startup again.";
    alert.buttons = {chinese ? "确定" : "OK"};
    showAlert(alert);
}

void AppModel::selectVideoRenderMode(VideoRenderMode mode) {
    if (rawString(mode) == rawString(videoRenderMode.get())) return;
    videoRenderMode.set(mode);
    logMessage("INFO", "UI][VIDEO_MODE_TEST",
               "mode=" + rawString(mode) + " title=" + std::string(menuTitle(mode)) +
                   " action=temporary-render-comparison");
}

void AppModel::toggleStateView() {
    showStateView.set(!showStateView.get());
    logMessage("INFO", "UI][STATE_VIEW", "embedded visible=" + flagText(showStateView.get()));
}

void AppModel::persistLanguagePreference() {
    userDefaults_->setValue(useChineseDefaultsKey, Json(useChinese.get()));
}

void AppModel::requestApplicationQuit() {
    writeUserQuitMarker("tray/menu quit");
    logMessage("INFO", "STARTUP][UI", "user requested application quit");
    flushLogQueue();
    if (requestTermination_) requestTermination_();
}

}  // namespace kavro
