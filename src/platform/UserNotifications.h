// User notifications: whether this application may show them, asking for
// that, and delivering one at once. Every answer arrives on the center's own
// queue. The Linux implementation talks to the desktop notification service
// (org.freedesktop.Notifications) on the session bus: a service that answers
// counts as authorised, none as denied, so notifications are then only logged
// by their callers.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace kavro::platform {

// Numbered as the callers log them.
enum class NotificationAuthorizationStatus : int32_t {
    notDetermined = 0,
    denied = 1,
    authorized = 2,
    provisional = 3,
    ephemeral = 4,
};

struct UserNotificationRequest {
    std::string identifier;
    std::string title;
    std::string body;

    bool operator==(const UserNotificationRequest&) const = default;
};

class UserNotificationCenter {
  public:
    // An error's localized description, none on success.
    using ErrorCompletion = std::function<void(const std::optional<std::string>& error)>;

    virtual ~UserNotificationCenter() = default;
    virtual void getAuthorizationStatus(std::function<void(NotificationAuthorizationStatus)> completion) = 0;
    // Asks for alerts only.
    virtual void requestAlertAuthorization(
        std::function<void(bool granted, const std::optional<std::string>& error)> completion) = 0;
    // Delivers at once.
    virtual void add(const UserNotificationRequest& request, ErrorCompletion completion) = 0;
};

}  // namespace kavro::platform
