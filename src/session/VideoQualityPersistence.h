// The desired video quality as the desktop application keeps it: stored in
// the user defaults ("kavro.video.qualityMode": 0 standard, 1 ultra) so that
// it survives a restart, and announced to the user with a notification.
// Main thread; the notification center answers on its own queue, where the
// answer handlers only log and add the request.
#pragma once

#include <memory>
#include <string>

#include "model/PeerIdentity.h"
#include "platform/UserNotifications.h"

namespace kavro {

inline constexpr const char* videoQualityModeDefaultsKey = "kavro.video.qualityMode";

// The stored wish: ultra for 1, standard for anything else (absent included).
VideoQualityMode storedVideoQualityMode();
// False when the defaults could not be written.
bool storeVideoQualityMode(VideoQualityMode mode);

// Posts title "Kavro" with the message as its body, identifier "kavro.video.quality.<UUID>",
// asking for alert authorisation first when that was never decided.
void postVideoQualityNotification(const std::string& message,
                                  std::shared_ptr<platform::UserNotificationCenter> center);
// The same with another title and identifier prefix ("<prefix><UUID>").
void postUserNotification(const std::string& identifierPrefix, const std::string& title,
                          const std::string& body, std::shared_ptr<platform::UserNotificationCenter> center);

}  // namespace kavro
