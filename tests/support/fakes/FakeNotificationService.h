// A stand-in desktop notification service on a private bus: owns
// org.freedesktop.Notifications, answers GetServerInformation and records
// each Notify call (application name and icon, summary, body, and the
// x-kavro-identifier and desktop-entry hints).
#pragma once

#include <systemd/sd-bus.h>

#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/linux/freedesktop/SdBusThread.h"

namespace kavro::test {

class FakeNotificationService {
  public:
    struct Notification {
        std::string appName;
        std::string summary;
        std::string body;
        std::string identifier;
        std::string appIcon;
        std::string desktopEntry;
        bool operator==(const Notification&) const = default;
    };

    explicit FakeNotificationService(const std::string& busAddress);
    ~FakeNotificationService();

    bool isReady() const { return ready_; }
    // Waits until `count` notifications arrived; returns those that did.
    std::vector<Notification> waitForNotifications(size_t count, double timeoutSeconds = 10);

  private:
    static int getServerInformation(sd_bus_message* call, void* userdata, sd_bus_error* error);
    static int notify(sd_bus_message* call, void* userdata, sd_bus_error* error);

    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<Notification> notifications_;
    bool ready_ = false;
    std::unique_ptr<platform::SdBusThread> thread_;
};

}  // namespace kavro::test
