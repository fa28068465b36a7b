// A notification center that answers at once with what the test set, and
// records the requests it was given.
#pragma once

#include <mutex>
#include <vector>

#include "platform/UserNotifications.h"

namespace kavro::test {

class FakeUserNotificationCenter final : public platform::UserNotificationCenter {
  public:
    void getAuthorizationStatus(
        std::function<void(platform::NotificationAuthorizationStatus)> completion) override {
        completion(status);
    }
    void requestAlertAuthorization(
        std::function<void(bool, const std::optional<std::string>&)> completion) override {
        {
            std::lock_guard lock(mutex);
            ++authorizationRequests;
        }
        completion(grantOnRequest, authorizationError);
    }
    void add(const platform::UserNotificationRequest& request, ErrorCompletion completion) override {
        {
            std::lock_guard lock(mutex);
            added.push_back(request);
        }
        completion(deliveryError);
    }

    platform::NotificationAuthorizationStatus status = platform::NotificationAuthorizationStatus::authorized;
    bool grantOnRequest = true;
    std::optional<std::string> authorizationError;
    std::optional<std::string> deliveryError;

    std::mutex mutex;
    int authorizationRequests = 0;
    std::vector<platform::UserNotificationRequest> added;
};

}  // namespace kavro::test
