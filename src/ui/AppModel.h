// The settings and view state of the desktop application, one per process,
// main thread only. Each published property is an Observable (every
// assignment notifies, also of an unchanged value). Only the language outlives
// the process (user defaults "kavro.ui.useChinese"); the render mode starts at
// "stretch-fill" on every launch. Also carries the operations behind menu
// entries that need more than a flag; dialogs and the application's
// termination are reached through the handlers it is given.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/Observable.h"
#include "model/VideoRenderMode.h"
#include "platform/UserDefaults.h"
#include "services/StartupJobQueue.h"
#include "services/StartupServiceManager.h"

namespace kavro {

// A modal warning with its buttons; the answer is the index of the chosen one.
struct AlertRequest {
    std::string message;
    std::string informativeText;
    std::vector<std::string> buttons;
    bool operator==(const AlertRequest&) const = default;
};

struct AppModelDependencies {
    std::shared_ptr<StartupServiceManager> startupServices;  // required
    std::shared_ptr<platform::UserDefaults> userDefaults;    // none: the user's standard defaults
    std::function<int(const AlertRequest&)> showAlert;       // none: the first button counts as chosen
    // Asks the application to terminate (the delegate decides how).
    std::function<void()> requestTermination;
    // Where the start-up services' operations run; none: a queue of the model's own.
    std::shared_ptr<StartupJobQueue> startupJobs;
    // Tells the person something through the desktop's notifications; none: the log only.
    std::function<void(const std::string& title, const std::string& body)> notify;
};

inline constexpr const char* useChineseDefaultsKey = "kavro.ui.useChinese";
inline constexpr const char* renderModeDefaultsKey = "kavro.video.renderMode";

// Why a change that needed an administrator was not made, as a sentence for the person.
std::string administratorFailureExplanation(const platform::ServiceOperationResult& result, bool chinese);

class AppModel : public std::enable_shared_from_this<AppModel> {
  public:
    explicit AppModel(AppModelDependencies dependencies = {});
    AppModel(const AppModel&) = delete;
    AppModel& operator=(const AppModel&) = delete;

    Observable<bool> showStateView{false};
    Observable<bool> showTransferProgress{false};
    Observable<bool> isFullScreen{false};
    Observable<VideoRenderMode> videoRenderMode{VideoRenderMode::stretchFill};
    Observable<bool> autoConnectEnabled{false};
    Observable<bool> overwriteSameName{true};
    // Every assignment after creation is written to the user defaults.
    Observable<bool> useChinese{true};
    Observable<bool> launchAtLogin{false};
    Observable<bool> launchAtLoginRequiresApproval{false};
    Observable<bool> coldBootRemoteEnabled{false};
    Observable<bool> remoteAudioEnabled{true};
    Observable<bool> diskAtRemote{false};
    Observable<bool> otherDeviceAtRemote{false};

    // The start-up switch: the change runs on the start-up job queue (it may ask for an
    // administrator); the switch follows the status read after it.
    void handleLaunchAtLoginMenuRequest(bool enabled);
    // Reads the start-up status on the job queue and applies it.
    void refreshStartupStatus();
    void handleColdBootRemoteMenuRequest(bool enabled);
    void refreshColdBootRemoteState();
    void applyStartupStatus(const StartupServiceStatus& status);
    void showApplicationsLocationAlert();
    void selectVideoRenderMode(VideoRenderMode mode);
    void toggleStateView();
    void persistLanguagePreference();
    void requestApplicationQuit();

    const std::shared_ptr<StartupServiceManager>& startupServices() const { return startupServices_; }

    const std::shared_ptr<StartupJobQueue>& startupJobs() const { return startupJobs_; }

  private:
    int showAlert(const AlertRequest& request);
    void finishLaunchAtLoginRequest(bool enabled, const StartupJobOutcome& outcome);
    void notifyPerson(const std::string& body);

    std::shared_ptr<StartupServiceManager> startupServices_;
    std::shared_ptr<platform::UserDefaults> userDefaults_;
    std::function<int(const AlertRequest&)> showAlert_;
    std::function<void()> requestTermination_;
    std::shared_ptr<StartupJobQueue> startupJobs_;
    std::function<void(const std::string&, const std::string&)> notify_;
    Subscription languagePersistence_;
};

}  // namespace kavro
