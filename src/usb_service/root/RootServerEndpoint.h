// The root service's side of the service channel: who is admitted (the
// peer's executable is this installation's kavro, and its user is root or the
// user at the console) and how each call reaches the monitor on its queue.
// The peer check is shared with the other privileged service.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>

#include "platform/ServiceChannel.h"
#include "platform/UserAccounts.h"
#include "runtime/LineBurstLimit.h"
#include "usb_service/root/KAVROUSBMonitor.h"
#include "usb_service/root/RecentConsoleSession.h"
#include "usb_service/root/RootServerLog.h"

namespace kavro {

class Clock;
class SerialQueue;

struct TrustedClientPolicy {
    // The executable a client must run (the same file, or the file once
    // installed at this path and replaced since).
    std::string executablePath;
    // Whether a client running as this user may connect.
    std::function<bool(uint32_t uid)> userAllowed;
};

bool isTrustedClient(const platform::ServicePeer& peer, const TrustedClientPolicy& policy);

// This process's own executable, or the one KAVRO_USB_SERVER_CLIENT_EXECUTABLE
// names (for test installations).
std::string trustedClientExecutable();
// That executable, run by root or by the user of the console session (as seen
// at most consoleSessionMaximumAgeSeconds before on `clock`).
TrustedClientPolicy defaultTrustedClientPolicy(std::shared_ptr<const platform::ConsoleSessionSource> console,
                                               const Clock& clock);

// Refused connections logged per window; the rest are counted on the next line.
inline constexpr int rejectedLinesPerWindow = 3;
inline constexpr double rejectedLineWindowSeconds = 10.0;

class RootServerEndpoint : public std::enable_shared_from_this<RootServerEndpoint> {
  public:
    RootServerEndpoint(std::shared_ptr<KAVROUSBMonitor> monitor, std::shared_ptr<SerialQueue> queue,
                       TrustedClientPolicy policy, RootLogFunction log);

    platform::ServiceListener::Handlers handlers();

  private:
    platform::ServiceAnswer handle(uint64_t connection, const platform::ServicePeer& peer,
                                   const Json& message);
    void onMonitor(std::function<void(KAVROUSBMonitor&)> work, bool wait);

    std::shared_ptr<KAVROUSBMonitor> monitor_;
    std::shared_ptr<SerialQueue> queue_;
    TrustedClientPolicy policy_;
    RootLogFunction log_;
    std::mutex mutex_;
    std::set<uint64_t> departed_;
    LineBurstLimit rejectedLines_{rejectedLinesPerWindow, rejectedLineWindowSeconds};
};

inline constexpr const char* trustedClientExecutableVariable = "KAVRO_USB_SERVER_CLIENT_EXECUTABLE";

}  // namespace kavro
