#include "platform/linux/freedesktop/DBusDistributedNotificationCenter.h"

#include <systemd/sd-bus.h>

#include <chrono>
#include <thread>

namespace kavro::platform {

namespace {

constexpr const char* objectPath = "/com/brenlow/kavro/DistributedNotifications";
constexpr const char* interfaceName = "com.brenlow.kavro.DistributedNotifications";
constexpr const char* memberName = "Posted";

bool readUserInfo(sd_bus_message* message, NotificationUserInfo& userInfo) {
    if (sd_bus_message_enter_container(message, 'a', "{ss}") < 0) return false;
    while (sd_bus_message_enter_container(message, 'e', "ss") > 0) {
        const char* key = nullptr;
        const char* value = nullptr;
        if (sd_bus_message_read(message, "ss", &key, &value) < 0) return false;
        userInfo[key] = value;
        if (sd_bus_message_exit_container(message) < 0) return false;
    }
    return sd_bus_message_exit_container(message) >= 0;
}

}  // namespace

struct DBusDistributedNotificationCenter::Shared {
    std::mutex mutex;
    uint64_t nextID = 0;
    std::map<uint64_t,
             std::pair<std::string, std::shared_ptr<std::function<void(const NotificationUserInfo&)>>>>
        observers;

    static int onPosted(sd_bus_message* message, void* userdata, sd_bus_error*) {
        auto* shared = static_cast<Shared*>(userdata);
        const char* name = nullptr;
        NotificationUserInfo userInfo;
        if (sd_bus_message_read(message, "s", &name) < 0 || !readUserInfo(message, userInfo)) return 0;
        std::vector<std::shared_ptr<std::function<void(const NotificationUserInfo&)>>> matching;
        {
            std::lock_guard lock(shared->mutex);
            for (const auto& [id, observer] : shared->observers) {
                if (observer.first == name) matching.push_back(observer.second);
            }
        }
        for (const auto& observer : matching) (*observer)(userInfo);
        return 0;
    }
};

DBusDistributedNotificationCenter::DBusDistributedNotificationCenter(std::string busAddress)
    : busAddress_(std::move(busAddress)), shared_(std::make_shared<Shared>()) {}

DBusDistributedNotificationCenter::~DBusDistributedNotificationCenter() {
    std::lock_guard lock(threadMutex_);
    if (thread_) thread_->stop();
}

void DBusDistributedNotificationCenter::ensureStarted() {
    std::lock_guard lock(threadMutex_);
    if (thread_) return;
    SdBusThread::Options options;
    options.kind = SdBusThread::BusKind::user;
    options.address = busAddress_;
    options.reconnectSeconds = 2.0;
    thread_ = std::make_unique<SdBusThread>(options, [shared = shared_](sd_bus* bus) {
        return sd_bus_match_signal(bus, nullptr, nullptr, objectPath, interfaceName, memberName,
                                   &Shared::onPosted, shared.get()) >= 0;
    });
    thread_->start();
}

Subscription DBusDistributedNotificationCenter::addObserver(
    const std::string& name, std::function<void(const NotificationUserInfo&)> observer) {
    uint64_t id = 0;
    {
        std::lock_guard lock(shared_->mutex);
        id = ++shared_->nextID;
        shared_->observers[id] = {
            name, std::make_shared<std::function<void(const NotificationUserInfo&)>>(std::move(observer))};
    }
    ensureStarted();
    std::weak_ptr<Shared> weak = shared_;
    return Subscription([weak, id] {
        if (auto shared = weak.lock()) {
            std::lock_guard lock(shared->mutex);
            shared->observers.erase(id);
        }
    });
}

bool DBusDistributedNotificationCenter::post(const std::string& name, const NotificationUserInfo& userInfo) {
    ensureStarted();
    bool sent = false;
    const bool live = thread_->sync([&](sd_bus* bus) {
        sd_bus_message* created = nullptr;
        const int made = sd_bus_message_new_signal(bus, &created, objectPath, interfaceName, memberName);
        const SdBusMessageHandle owned(created);
        if (made < 0) return;
        sd_bus_message* const message = owned.get();
        bool ok = sd_bus_message_append(message, "s", name.c_str()) >= 0 &&
                  sd_bus_message_open_container(message, 'a', "{ss}") >= 0;
        for (const auto& [key, value] : userInfo) {
            ok = ok && sd_bus_message_append(message, "{ss}", key.c_str(), value.c_str()) >= 0;
        }
        ok = ok && sd_bus_message_close_container(message) >= 0;
        sent = ok && sd_bus_send(bus, message, nullptr) >= 0 && sd_bus_flush(bus) >= 0;
    });
    return live && sent;
}

bool DBusDistributedNotificationCenter::waitUntilConnected(double timeoutSeconds) {
    ensureStarted();
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(timeoutSeconds);
    while (std::chrono::steady_clock::now() < deadline) {
        if (thread_->sync([](sd_bus*) {})) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
}

}  // namespace kavro::platform
