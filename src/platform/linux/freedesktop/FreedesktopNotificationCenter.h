// User notifications through the desktop notification service on the session
// bus (or the given bus address). Each operation connects on the center's
// serial queue "com.kavro.notifications", asks with a time limit and answers
// there; nothing is kept between operations.
#pragma once

#include <string>

#include "base/ThreadPoolExecutor.h"
#include "platform/UserNotifications.h"

namespace kavro::platform {

class FreedesktopNotificationCenter final : public UserNotificationCenter {
  public:
    // Empty address: the session bus of this user.
    explicit FreedesktopNotificationCenter(std::string busAddress = "", double callTimeoutSeconds = 2.0);
    ~FreedesktopNotificationCenter() override;

    void getAuthorizationStatus(std::function<void(NotificationAuthorizationStatus)> completion) override;
    void requestAlertAuthorization(
        std::function<void(bool granted, const std::optional<std::string>& error)> completion) override;
    void add(const UserNotificationRequest& request, ErrorCompletion completion) override;

  private:
    // True when the service answers GetServerInformation.
    bool serviceAnswers() const;
    std::optional<std::string> notify(const UserNotificationRequest& request) const;

    std::string busAddress_;
    double callTimeoutSeconds_;
    SerialQueue queue_;
};

}  // namespace kavro::platform
