#include "platform/linux/FreedesktopNotificationCenter.h"

#include <systemd/sd-bus.h>

#include <cstring>

#include "platform/linux/SdBusThread.h"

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
        openResult_ = openSdBus(options, &bus_);
    }
    ~BusConnection() {
        if (bus_) sd_bus_flush_close_unref(bus_);
    }
    sd_bus* get() const { return bus_; }
    int openResult() const { return openResult_; }

  private:
    sd_bus* bus_ = nullptr;
    int openResult_ = 0;
};

std::string errorText(const sd_bus_error& error, int result) {
    if (error.message && *error.message) return error.message;
    if (error.name && *error.name) return error.name;
    return std::strerror(result < 0 ? -result : result);
}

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
    sd_bus_message* call = nullptr;
    if (sd_bus_message_new_method_call(connection.get(), &call, notificationService, notificationPath,
                                       notificationService, "GetServerInformation") < 0) {
        return false;
    }
    sd_bus_error error = SD_BUS_ERROR_NULL;
    sd_bus_message* reply = nullptr;
    const int result =
        sd_bus_call(connection.get(), call, static_cast<uint64_t>(callTimeoutSeconds_ * 1e6), &error, &reply);
    sd_bus_error_free(&error);
    sd_bus_message_unref(reply);
    sd_bus_message_unref(call);
    return result >= 0;
}

std::optional<std::string> FreedesktopNotificationCenter::notify(
    const UserNotificationRequest& request) const {
    BusConnection connection(busAddress_);
    if (!connection.get())
        return "notification service unreachable: " + errorText({}, connection.openResult());
    sd_bus_message* call = nullptr;
    int result = sd_bus_message_new_method_call(connection.get(), &call, notificationService,
                                                notificationPath, notificationService, "Notify");
    if (result >= 0) {
        // The request's identifier travels as a vendor hint; the service has no field of its own for it.
        result = sd_bus_message_append(call, "susssasa{sv}i", "Kavro", 0u, "", request.title.c_str(),
                                       request.body.c_str(), 0, 1, "x-kavro-identifier", "s",
                                       request.identifier.c_str(), -1);
    }
    if (result < 0) {
        sd_bus_message_unref(call);
        return errorText({}, result);
    }
    sd_bus_error error = SD_BUS_ERROR_NULL;
    sd_bus_message* reply = nullptr;
    result =
        sd_bus_call(connection.get(), call, static_cast<uint64_t>(callTimeoutSeconds_ * 1e6), &error, &reply);
    std::optional<std::string> failure;
    if (result < 0) failure = errorText(error, result);
    sd_bus_error_free(&error);
    sd_bus_message_unref(reply);
    sd_bus_message_unref(call);
    return failure;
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
