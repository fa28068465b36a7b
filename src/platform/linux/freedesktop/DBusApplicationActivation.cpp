#include "platform/linux/freedesktop/DBusApplicationActivation.h"

#include <systemd/sd-bus.h>

#include <cstring>
#include <memory>
#include <utility>

#include "platform/linux/freedesktop/SdBusThread.h"

namespace kavro::platform {

namespace {

constexpr const char* interfaceName = "org.freedesktop.Application";
// The platform data's keys (the desktop entry specification's names).
constexpr const char* startupIDKey = "desktop-startup-id";
constexpr const char* activationTokenKey = "activation-token";
// Longer values are no start-up id or token a launcher makes.
constexpr size_t maxActivationValueBytes = 4096;

// Reads a{sv}, keeping the two texts it knows; a value of another type is skipped.
int readActivationData(sd_bus_message* message, ActivationData& data) {
    int result = sd_bus_message_enter_container(message, 'a', "{sv}");
    if (result < 0) return result;
    while ((result = sd_bus_message_enter_container(message, 'e', "sv")) > 0) {
        const char* key = nullptr;
        if ((result = sd_bus_message_read(message, "s", &key)) < 0) return result;
        std::string* target = std::string(key) == startupIDKey         ? &data.startupID
                              : std::string(key) == activationTokenKey ? &data.activationToken
                                                                       : nullptr;
        const char* value = nullptr;
        if (target && sd_bus_message_enter_container(message, 'v', "s") > 0) {
            if ((result = sd_bus_message_read(message, "s", &value)) < 0) return result;
            if (std::strlen(value) <= maxActivationValueBytes) *target = value;
            if ((result = sd_bus_message_exit_container(message)) < 0) return result;
        } else if ((result = sd_bus_message_skip(message, "v")) < 0) {
            return result;
        }
        if ((result = sd_bus_message_exit_container(message)) < 0) return result;
    }
    if (result < 0) return result;
    return sd_bus_message_exit_container(message);
}

int appendActivationData(sd_bus_message* message, const ActivationData& data) {
    int result = sd_bus_message_open_container(message, 'a', "{sv}");
    if (result < 0) return result;
    for (const auto& [key, value] :
         {std::pair{startupIDKey, &data.startupID}, std::pair{activationTokenKey, &data.activationToken}}) {
        if (value->empty()) continue;
        result = sd_bus_message_append(message, "{sv}", key, "s", value->c_str());
        if (result < 0) return result;
    }
    return sd_bus_message_close_container(message);
}

// "com.brenlow.Kavro" -> "/com/brenlow/Kavro", as the interface expects.
std::string objectPath() {
    std::string path = std::string("/") + desktopEntryID;
    for (char& c : path) {
        if (c == '.') c = '/';
    }
    return path;
}

SdBusThread::Options busOptions(const std::string& address) {
    SdBusThread::Options options;
    options.kind = SdBusThread::BusKind::user;
    options.address = address;
    options.reconnectSeconds = 2.0;
    return options;
}

}  // namespace

struct DBusApplicationActivation::Server {
    std::function<void(const ActivationRequest&)> handler;
    std::unique_ptr<SdBusThread> thread;

    // Activate(a{sv} platform_data).
    static int onActivate(sd_bus_message* call, void* userdata, sd_bus_error*) {
        auto* server = static_cast<Server*>(userdata);
        ActivationRequest request;
        // Data that cannot be read leaves the request without it: the window still comes.
        if (readActivationData(call, request.data) < 0) request.data = {};
        sd_bus_creds* creds = nullptr;
        if (sd_bus_query_sender_creds(call, SD_BUS_CREDS_PID, &creds) >= 0) {
            pid_t pid = 0;
            if (sd_bus_creds_get_pid(creds, &pid) >= 0) request.senderPID = pid;
            sd_bus_creds_unref(creds);
        }
        server->handler(request);
        return sd_bus_reply_method_return(call, "");
    }
};

DBusApplicationActivation::DBusApplicationActivation(std::string busAddress, double callTimeoutSeconds)
    : busAddress_(std::move(busAddress)), callTimeoutSeconds_(callTimeoutSeconds) {}

Subscription DBusApplicationActivation::serve(std::function<void(const ActivationRequest&)> handler) {
    static const sd_bus_vtable vtable[] = {
        SD_BUS_VTABLE_START(0),
        SD_BUS_METHOD("Activate", "a{sv}", "", &Server::onActivate, SD_BUS_VTABLE_UNPRIVILEGED),
        SD_BUS_VTABLE_END,
    };
    auto server = std::make_shared<Server>();
    server->handler = std::move(handler);
    const std::string path = objectPath();
    server->thread =
        std::make_unique<SdBusThread>(busOptions(busAddress_), [raw = server.get(), path](sd_bus* bus) {
            // Queued: an instance that is still ending keeps the name until it is gone.
            return sd_bus_add_object_vtable(bus, nullptr, path.c_str(), interfaceName, vtable, raw) >= 0 &&
                   sd_bus_request_name(bus, desktopEntryID, SD_BUS_NAME_QUEUE) >= 0;
        });
    server->thread->start();
    return Subscription([server] { server->thread->stop(); });
}

bool DBusApplicationActivation::activate(int32_t pid, const ActivationData& data) {
    SdBusHandle bus;
    if (pid <= 0 || openSdBus(busOptions(busAddress_), bus) < 0) return false;
    sd_bus_creds* creds = nullptr;
    if (sd_bus_get_name_creds(bus.get(), desktopEntryID, SD_BUS_CREDS_PID, &creds) < 0) return false;
    pid_t owner = 0;
    const bool expected = sd_bus_creds_get_pid(creds, &owner) >= 0 && owner == pid;
    sd_bus_creds_unref(creds);
    if (!expected) return false;
    sd_bus_message* created = nullptr;
    if (sd_bus_message_new_method_call(bus.get(), &created, desktopEntryID, objectPath().c_str(),
                                       interfaceName, "Activate") < 0) {
        return false;
    }
    const SdBusMessageHandle call(created);
    if (appendActivationData(call.get(), data) < 0) return false;
    sd_bus_error error = SD_BUS_ERROR_NULL;
    const SdBusErrorRelease releaseError(&error);
    sd_bus_message* reply = nullptr;
    const int result =
        sd_bus_call(bus.get(), call.get(), static_cast<uint64_t>(callTimeoutSeconds_ * 1e6), &error, &reply);
    const SdBusMessageHandle ownedReply(reply);
    return result >= 0;
}

}  // namespace kavro::platform
