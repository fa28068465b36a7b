#include "session/VideoQualityPersistence.h"

#include "base/UUID.h"
#include "platform/UserDefaults.h"
#include "runtime/Logger.h"

namespace kavro {

namespace {

constexpr const char* tag = "UI][NOTIFICATION";

void addRequest(const std::shared_ptr<platform::UserNotificationCenter>& center,
                const platform::UserNotificationRequest& request, const std::string& failurePrefix) {
    center->add(request, [failurePrefix](const std::optional<std::string>& error) {
        if (error) logMessage("WARN", tag, failurePrefix + " error=" + *error);
    });
}

}  // namespace

VideoQualityMode storedVideoQualityMode() {
    const auto value = platform::UserDefaults::standard().value(videoQualityModeDefaultsKey);
    const bool ultra = value && value->is_number_integer() && value->get<int64_t>() == 1;
    return ultra ? VideoQualityMode::ultra : VideoQualityMode::standard;
}

bool storeVideoQualityMode(VideoQualityMode mode) {
    return platform::UserDefaults::standard().setValue(videoQualityModeDefaultsKey,
                                                       Json(mode == VideoQualityMode::ultra ? 1 : 0));
}

void postVideoQualityNotification(const std::string& message,
                                  std::shared_ptr<platform::UserNotificationCenter> center) {
    postUserNotification("kavro.video.quality.", "Kavro", message, std::move(center));
}

void postUserNotification(const std::string& identifierPrefix, const std::string& title,
                          const std::string& body, std::shared_ptr<platform::UserNotificationCenter> center) {
    using Status = platform::NotificationAuthorizationStatus;
    const platform::UserNotificationRequest request{identifierPrefix + randomUUIDString(), title, body};
    center->getAuthorizationStatus([center, request](Status status) {
        switch (status) {
            case Status::authorized:
            case Status::provisional:
                addRequest(center, request, "delivery failed");
                return;
            case Status::notDetermined:
                center->requestAlertAuthorization(
                    [center, request](bool granted, const std::optional<std::string>& error) {
                        if (error) {
                            logMessage("WARN", tag, "authorization failed error=" + *error);
                        } else if (!granted) {
                            logInfo(tag, "authorization denied by user");
                        } else {
                            addRequest(center, request, "delivery failed after authorization");
                        }
                    });
                return;
            case Status::denied:
            case Status::ephemeral:
                break;
        }
        logInfo(tag, "notification skipped authorization=" + std::to_string(static_cast<int32_t>(status)));
    });
}

}  // namespace kavro
