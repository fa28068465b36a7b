#include "support/fakes/FakeNotificationService.h"

#include <chrono>
#include <cstring>

#include "support/PrivateBus.h"

namespace kavro::test {

FakeNotificationService::FakeNotificationService(const std::string& busAddress) {
    static const sd_bus_vtable vtable[] = {
        SD_BUS_VTABLE_START(0),
        SD_BUS_METHOD("GetServerInformation", "", "ssss", &FakeNotificationService::getServerInformation, 0),
        SD_BUS_METHOD("Notify", "susssasa{sv}i", "u", &FakeNotificationService::notify, 0),
        SD_BUS_VTABLE_END,
    };
    platform::SdBusThread::Options options;
    options.kind = platform::SdBusThread::BusKind::user;
    options.address = busAddress;
    thread_ = std::make_unique<platform::SdBusThread>(options, [this](sd_bus* bus) {
        return sd_bus_add_object_vtable(bus, nullptr, "/org/freedesktop/Notifications",
                                        "org.freedesktop.Notifications", vtable, this) >= 0 &&
               sd_bus_request_name(bus, "org.freedesktop.Notifications", 0) >= 0;
    });
    thread_->start();
    ready_ = waitUntilConnected(*thread_);
}

FakeNotificationService::~FakeNotificationService() {
    thread_->stop();
}

int FakeNotificationService::getServerInformation(sd_bus_message* call, void*, sd_bus_error*) {
    return sd_bus_reply_method_return(call, "ssss", "fake", "kavro-test", "1", "1.2");
}

int FakeNotificationService::notify(sd_bus_message* call, void* userdata, sd_bus_error*) {
    auto* service = static_cast<FakeNotificationService*>(userdata);
    const char *appName = nullptr, *icon = nullptr, *summary = nullptr, *body = nullptr;
    uint32_t replaces = 0;
    int result = sd_bus_message_read(call, "susss", &appName, &replaces, &icon, &summary, &body);
    if (result < 0) return result;
    if ((result = sd_bus_message_skip(call, "as")) < 0) return result;
    Notification notification{appName, summary, body, "", icon, ""};
    if ((result = sd_bus_message_enter_container(call, 'a', "{sv}")) < 0) return result;
    while (sd_bus_message_enter_container(call, 'e', "sv") > 0) {
        const char* key = nullptr;
        const char* value = nullptr;
        sd_bus_message_read(call, "s", &key);
        if (std::strcmp(key, "x-kavro-identifier") == 0 && sd_bus_message_read(call, "v", "s", &value) >= 0) {
            notification.identifier = value;
        } else if (std::strcmp(key, "desktop-entry") == 0 &&
                   sd_bus_message_read(call, "v", "s", &value) >= 0) {
            notification.desktopEntry = value;
        } else {
            sd_bus_message_skip(call, "v");
        }
        sd_bus_message_exit_container(call);
    }
    sd_bus_message_exit_container(call);
    {
        std::lock_guard lock(service->mutex_);
        service->notifications_.push_back(notification);
        service->changed_.notify_all();
    }
    return sd_bus_reply_method_return(call, "u", 1u);
}

std::vector<FakeNotificationService::Notification> FakeNotificationService::waitForNotifications(
    size_t count, double timeoutSeconds) {
    std::unique_lock lock(mutex_);
    changed_.wait_for(lock, std::chrono::duration<double>(timeoutSeconds),
                      [&] { return notifications_.size() >= count; });
    return notifications_;
}

}  // namespace kavro::test
