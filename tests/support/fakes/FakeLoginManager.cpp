#include "support/fakes/FakeLoginManager.h"

#include <systemd/sd-bus.h>

#include "platform/linux/systemd/LogindLifecycleMonitor.h"
#include "support/PrivateBus.h"

namespace kavro::test {

namespace {

constexpr const char* managerPath = "/org/freedesktop/login1";
constexpr const char* managerInterface = "org.freedesktop.login1.Manager";
constexpr const char* sessionInterface = "org.freedesktop.login1.Session";

const sd_bus_vtable managerVTable[] = {
    SD_BUS_VTABLE_START(0),
    SD_BUS_SIGNAL("PrepareForSleep", "b", 0),
    SD_BUS_VTABLE_END,
};

platform::SdBusThread::Options busOptions(const std::string& address) {
    platform::SdBusThread::Options options;
    options.address = address;
    options.reconnectSeconds = 0.2;
    return options;
}

}  // namespace

FakeLoginManager::FakeLoginManager(const std::string& busAddress, std::string sessionID, bool locked)
    : sessionPath_(platform::logindSessionPath(sessionID)), locked_(locked) {
    static const sd_bus_vtable sessionVTable[] = {
        SD_BUS_VTABLE_START(0),
        SD_BUS_PROPERTY("LockedHint", "b", &FakeLoginManager::readLockedHint, 0,
                        SD_BUS_VTABLE_PROPERTY_EMITS_CHANGE),
        SD_BUS_SIGNAL("Lock", "", 0),
        SD_BUS_SIGNAL("Unlock", "", 0),
        SD_BUS_VTABLE_END,
    };
    thread_ = std::make_unique<platform::SdBusThread>(busOptions(busAddress), [this](sd_bus* bus) {
        return sd_bus_add_object_vtable(bus, nullptr, managerPath, managerInterface, managerVTable, this) >=
                   0 &&
               sd_bus_add_object_vtable(bus, nullptr, sessionPath_.c_str(), sessionInterface, sessionVTable,
                                        this) >= 0 &&
               sd_bus_request_name(bus, "org.freedesktop.login1", 0) >= 0;
    });
    thread_->start();
    ready_ = waitUntilConnected(*thread_);
}

FakeLoginManager::~FakeLoginManager() {
    thread_->stop();
}

int FakeLoginManager::readLockedHint(sd_bus* bus, const char*, const char*, const char*,
                                     sd_bus_message* reply, void* userdata, sd_bus_error*) {
    auto* manager = static_cast<FakeLoginManager*>(userdata);
    const char* sender = sd_bus_message_get_sender(sd_bus_get_current_message(bus));
    std::lock_guard lock(manager->mutex_);
    ++manager->reads_;
    manager->lastReader_ = sender ? sender : "";
    manager->readsChanged_.notify_all();
    return sd_bus_message_append(reply, "b", static_cast<int>(manager->locked_));
}

void FakeLoginManager::emit(const char* path, const char* interface, const char* member, bool hasValue,
                            bool value) {
    thread_->sync([&](sd_bus* bus) {
        if (hasValue) {
            sd_bus_emit_signal(bus, path, interface, member, "b", static_cast<int>(value));
        } else {
            sd_bus_emit_signal(bus, path, interface, member, "");
        }
        sd_bus_flush(bus);
    });
}

void FakeLoginManager::emitPrepareForSleep(bool sleeping) {
    emit(managerPath, managerInterface, "PrepareForSleep", true, sleeping);
}

void FakeLoginManager::emitPrepareForShutdown(bool shuttingDown) {
    emit(managerPath, managerInterface, "PrepareForShutdown", true, shuttingDown);
}

void FakeLoginManager::emitLock() {
    emit(sessionPath_.c_str(), sessionInterface, "Lock", false, false);
}

void FakeLoginManager::emitUnlock() {
    emit(sessionPath_.c_str(), sessionInterface, "Unlock", false, false);
}

void FakeLoginManager::setLockedHint(bool locked, bool announce) {
    {
        std::lock_guard lock(mutex_);
        locked_ = locked;
    }
    if (!announce) return;
    thread_->sync([&](sd_bus* bus) {
        sd_bus_emit_properties_changed(bus, sessionPath_.c_str(), sessionInterface, "LockedHint", nullptr);
        sd_bus_flush(bus);
    });
}

bool FakeLoginManager::waitForLockedHintReads(int count, double timeoutSeconds) {
    std::unique_lock lock(mutex_);
    return readsChanged_.wait_for(lock, std::chrono::duration<double>(timeoutSeconds),
                                  [&] { return reads_ >= count; });
}

std::string FakeLoginManager::lastReader() {
    std::lock_guard lock(mutex_);
    return lastReader_;
}

BusImpostor::BusImpostor(const std::string& busAddress)
    : thread_(std::make_unique<platform::SdBusThread>(busOptions(busAddress), nullptr)) {
    thread_->start();
    waitUntilConnected(*thread_);
}

BusImpostor::~BusImpostor() {
    thread_->stop();
}

bool BusImpostor::sendPrepareForSleep(const std::string& destination, bool sleeping) {
    bool sent = false;
    thread_->sync([&](sd_bus* bus) {
        sd_bus_message* message = nullptr;
        if (sd_bus_message_new_signal(bus, &message, managerPath, managerInterface, "PrepareForSleep") < 0)
            return;
        sent = sd_bus_message_set_destination(message, destination.c_str()) >= 0 &&
               sd_bus_message_append(message, "b", static_cast<int>(sleeping)) >= 0 &&
               sd_bus_send(bus, message, nullptr) >= 0 && sd_bus_flush(bus) >= 0;
        sd_bus_message_unref(message);
    });
    return sent;
}

}  // namespace kavro::test
