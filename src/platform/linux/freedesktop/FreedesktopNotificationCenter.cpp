#include "platform/linux/freedesktop/FreedesktopNotificationCenter.h"

#include <systemd/sd-bus.h>

#include "platform/DesktopEntry.h"
#include "platform/linux/freedesktop/SdBusThread.h"

namespace kavro::platform {

namespace {

constexpr const char* notificationService = "org.freedesktop.Notifications";
constexpr const char* notificationPath = "/org/freedesktop/Notifications";

// One connection for one operation.
class BusConnection {
  public:
    explicit BusConnection(const std::string& address) {
        SdBusThread::Options options;
        options.kind = SdBusThread::BusKind::user;
        options.address = address;
        openResult_ = openSdBus(options, bus_);
    }
    sd_bus* get() const { return bus_.get(); }
    int openResult() const { return openResult_; }

  private:
    SdBusHandle bus_;
    int openResult_ = 0;
};

}  // namespace

FreedesktopNotificationCenter::FreedesktopNotificationCenter(std::string busAddress,
                                                             double callTimeoutSeconds)
    : busAddress_(std::move(busAddress)),
      callTimeoutSeconds_(callTimeoutSeconds),
      queue_("com.kavro.notifications") {}

FreedesktopNotificationCenter::~FreedesktopNotificationCenter() {
    queue_.stop();
}

bool FreedesktopNotificationCenter::serviceAnswers() const {
    BusConnection connection(busAddress_);
    if (!connection.get()) return false;
    sd_bus_message* created = nullptr;
    const int made =
        sd_bus_message_new_method_call(connection.get(), &created, notificationService, notificationPath,
                                       notificationService, "GetServerInformation");
    const SdBusMessageHandle call(created);
    if (made < 0) return false;
    sd_bus_error error = SD_BUS_ERROR_NULL;
    const SdBusErrorRelease releaseError(&error);
    sd_bus_message* reply = nullptr;
    const int result = sd_bus_call(connection.get(), call.get(),
                                   static_cast<uint64_t>(callTimeoutSeconds_ * 1e6), &error, &reply);
    const SdBusMessageHandle ownedReply(reply);
    return result >= 0;
}

std::optional<std::string> FreedesktopNotificationCenter::notify(
    const UserNotificationRequest& request) const {
    BusConnection connection(busAddress_);
    if (!connection.get())
        return "notification service unreachable: " + sdBusErrorText({}, connection.openResult());
    sd_bus_message* created = nullptr;
    int result = sd_bus_message_new_method_call(connection.get(), &created, notificationService,
                                                notificationPath, notificationService, "Notify");
    const SdBusMessageHandle call(created);
    if (result >= 0) {
        // The request's identifier travels as a vendor hint; the service has no field of its own for it.
        // The desktop entry lets the service show the application's name and icon, and group by it.
        result =
            sd_bus_message_append(call.get(), "susssasa{sv}i", "Kavro", 0u, applicationIconName,
                                  request.title.c_str(), request.body.c_str(), 0, 2, "x-kavro-identifier",
                                  "s", request.identifier.c_str(), "desktop-entry", "s", desktopEntryID, -1);
    }
    if (result < 0) return sdBusErrorText({}, result);
    sd_bus_error error = SD_BUS_ERROR_NULL;
    const SdBusErrorRelease releaseError(&error);
    sd_bus_message* reply = nullptr;
    result = sd_bus_call(connection.get(), call.get(), static_cast<uint64_t>(callTimeoutSeconds_ * 1e6),
                         &error, &reply);
    const SdBusMessageHandle ownedReply(reply);
    if (result < 0) return sdBusErrorText(error, result);
    return std::nullopt;
}

void FreedesktopNotificationCenter::getAuthorizationStatus(
    std::function<void(NotificationAuthorizationStatus)> completion) {
    queue_.post([this, completion = std::move(completion)] {
        completion(serviceAnswers() ? NotificationAuthorizationStatus::authorized
                                    : NotificationAuthorizationStatus::denied);
    });
}

void FreedesktopNotificationCenter::requestAlertAuthorization(
    std::function<void(bool, const std::optional<std::string>&)> completion) {
    queue_.post([this, completion = std::move(completion)] { completion(serviceAnswers(), std::nullopt); });
}

void FreedesktopNotificationCenter::add(const UserNotificationRequest& request, ErrorCompletion completion) {
    queue_.post([this, request, completion = std::move(completion)] { completion(notify(request)); });
}

}  // namespace kavro::platform
