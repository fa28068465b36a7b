#include "support/fakes/FakeStatusNotifierWatcher.h"

#include <chrono>
#include <cstring>

#include "support/PrivateBus.h"
#include "support/WaitUntil.h"

namespace kavro::test {

namespace {

constexpr const char* watcherName = "org.kde.StatusNotifierWatcher";
constexpr const char* watcherPath = "/StatusNotifierWatcher";
constexpr const char* menuInterface = "com.canonical.dbusmenu";

bool openBus(const std::string& address, platform::SdBusHandle& bus, std::string& failure) {
    platform::SdBusThread::Options options;
    options.kind = platform::SdBusThread::BusKind::user;
    options.address = address;
    const int result = platform::openSdBus(options, bus);
    if (result < 0) failure = "no connection to the bus: " + platform::sdBusErrorText({}, result);
    return result >= 0;
}

// One "a{sv}" of an entry; the properties hosts draw from, the others skipped.
bool readProperties(sd_bus_message* message, TrayMenuNode& node) {
    if (sd_bus_message_enter_container(message, 'a', "{sv}") < 0) return false;
    std::optional<std::string> toggleType;
    while (sd_bus_message_enter_container(message, 'e', "sv") > 0) {
        const char* key = nullptr;
        char type = 0;
        const char* contents = nullptr;
        if (sd_bus_message_read(message, "s", &key) < 0 ||
            sd_bus_message_peek_type(message, &type, &contents) < 0 ||
            sd_bus_message_enter_container(message, 'v', contents) < 0) {
            return false;
        }
        const std::string name = key;
        const std::string signature = contents;
        int result = 0;
        if (signature == "s") {
            const char* value = nullptr;
            result = sd_bus_message_read(message, "s", &value);
            if (name == "label") node.label = value;
            if (name == "type") node.separator = std::strcmp(value, "separator") == 0;
            if (name == "children-display") node.submenu = std::strcmp(value, "submenu") == 0;
            if (name == "toggle-type") toggleType = value;
        } else if (signature == "b") {
            int value = 0;
            result = sd_bus_message_read(message, "b", &value);
            if (name == "enabled") node.enabled = value != 0;
            if (name == "visible") node.visible = value != 0;
        } else if (signature == "i") {
            int32_t value = 0;
            result = sd_bus_message_read(message, "i", &value);
            if (name == "toggle-state") node.toggleState = value;
        } else {
            result = sd_bus_message_skip(message, contents);
        }
        if (result < 0 || sd_bus_message_exit_container(message) < 0 ||
            sd_bus_message_exit_container(message) < 0) {
            return false;
        }
    }
    if (!toggleType || toggleType->empty()) node.toggleState.reset();
    return sd_bus_message_exit_container(message) >= 0;
}

// One "(ia{sv}av)" with its children, each an "(ia{sv}av)" in a variant.
bool readNode(sd_bus_message* message, TrayMenuNode& node) {
    if (sd_bus_message_enter_container(message, 'r', "ia{sv}av") < 0 ||
        sd_bus_message_read(message, "i", &node.id) < 0 || !readProperties(message, node) ||
        sd_bus_message_enter_container(message, 'a', "v") < 0) {
        return false;
    }
    while (sd_bus_message_enter_container(message, 'v', "(ia{sv}av)") > 0) {
        TrayMenuNode child;
        if (!readNode(message, child) || sd_bus_message_exit_container(message) < 0) return false;
        node.children.push_back(std::move(child));
    }
    return sd_bus_message_exit_container(message) >= 0 && sd_bus_message_exit_container(message) >= 0;
}

// The item's Menu property; empty with the reason in `failure`.
std::string menuPath(sd_bus* bus, const FakeStatusNotifierWatcher::Item& item, std::string& failure) {
    sd_bus_error error = SD_BUS_ERROR_NULL;
    const platform::SdBusErrorRelease releaseError(&error);
    sd_bus_message* reply = nullptr;
    const int result = sd_bus_get_property(bus, item.service.c_str(), item.path.c_str(),
                                           "org.kde.StatusNotifierItem", "Menu", &error, &reply, "o");
    const platform::SdBusMessageHandle owned(reply);
    const char* path = nullptr;
    if (result < 0 || sd_bus_message_read(reply, "o", &path) < 0) {
        failure = "no Menu property: " + platform::sdBusErrorText(error, result);
        return {};
    }
    return path;
}

int hostRegistered(sd_bus*, const char*, const char*, const char*, sd_bus_message* reply, void*,
                   sd_bus_error*) {
    return sd_bus_message_append(reply, "b", 1);
}

int protocolVersion(sd_bus*, const char*, const char*, const char*, sd_bus_message* reply, void*,
                    sd_bus_error*) {
    return sd_bus_message_append(reply, "i", 0);
}

}  // namespace

const TrayMenuNode* TrayMenuNode::child(const std::string& childLabel) const {
    for (const auto& entry : children) {
        if (!entry.separator && entry.label == childLabel) return &entry;
    }
    return nullptr;
}

std::vector<std::string> TrayMenuNode::labels() const {
    std::vector<std::string> out;
    for (const auto& entry : children) {
        if (!entry.separator) out.push_back(entry.label);
    }
    return out;
}

FakeStatusNotifierWatcher::FakeStatusNotifierWatcher(const std::string& busAddress) {
    static const sd_bus_vtable vtable[] = {
        // Items of every account on the bus register, as with a desktop's own watcher.
        SD_BUS_VTABLE_START(SD_BUS_VTABLE_UNPRIVILEGED),
        SD_BUS_METHOD("RegisterStatusNotifierItem", "s", "", &FakeStatusNotifierWatcher::registerItem,
                      SD_BUS_VTABLE_UNPRIVILEGED),
        SD_BUS_METHOD("RegisterStatusNotifierHost", "s", "", &FakeStatusNotifierWatcher::registerHost,
                      SD_BUS_VTABLE_UNPRIVILEGED),
        SD_BUS_PROPERTY("RegisteredStatusNotifierItems", "as", &FakeStatusNotifierWatcher::readItems, 0, 0),
        SD_BUS_PROPERTY("IsStatusNotifierHostRegistered", "b", &hostRegistered, 0,
                        SD_BUS_VTABLE_PROPERTY_CONST),
        SD_BUS_PROPERTY("ProtocolVersion", "i", &protocolVersion, 0, SD_BUS_VTABLE_PROPERTY_CONST),
        SD_BUS_SIGNAL("StatusNotifierItemRegistered", "s", 0),
        SD_BUS_SIGNAL("StatusNotifierItemUnregistered", "s", 0),
        SD_BUS_SIGNAL("StatusNotifierHostRegistered", "", 0),
        SD_BUS_VTABLE_END,
    };
    platform::SdBusThread::Options options;
    options.kind = platform::SdBusThread::BusKind::user;
    options.address = busAddress;
    thread_ = std::make_unique<platform::SdBusThread>(options, [this](sd_bus* bus) {
        return sd_bus_add_object_vtable(bus, nullptr, watcherPath, watcherName, vtable, this) >= 0 &&
               sd_bus_request_name(bus, watcherName, 0) >= 0;
    });
    thread_->start();
    ready_ = waitUntilConnected(*thread_);
}

FakeStatusNotifierWatcher::~FakeStatusNotifierWatcher() {
    thread_->stop();
}

int FakeStatusNotifierWatcher::registerItem(sd_bus_message* call, void* userdata, sd_bus_error*) {
    auto* watcher = static_cast<FakeStatusNotifierWatcher*>(userdata);
    const char* argument = nullptr;
    const int result = sd_bus_message_read(call, "s", &argument);
    if (result < 0) return result;
    // An item names its bus name, or only its path on the sender's connection.
    Item item;
    if (argument[0] == '/') {
        item = {sd_bus_message_get_sender(call), argument};
    } else {
        item = {argument, "/StatusNotifierItem"};
    }
    {
        std::lock_guard lock(watcher->mutex_);
        watcher->items_.push_back(item);
        watcher->changed_.notify_all();
    }
    sd_bus_emit_signal(sd_bus_message_get_bus(call), watcherPath, watcherName, "StatusNotifierItemRegistered",
                       "s", (item.service + item.path).c_str());
    return sd_bus_reply_method_return(call, "");
}

int FakeStatusNotifierWatcher::registerHost(sd_bus_message* call, void*, sd_bus_error*) {
    return sd_bus_reply_method_return(call, "");
}

int FakeStatusNotifierWatcher::readItems(sd_bus*, const char*, const char*, const char*,
                                         sd_bus_message* reply, void* userdata, sd_bus_error*) {
    auto* watcher = static_cast<FakeStatusNotifierWatcher*>(userdata);
    std::lock_guard lock(watcher->mutex_);
    int result = sd_bus_message_open_container(reply, 'a', "s");
    for (const auto& item : watcher->items_) {
        if (result >= 0) result = sd_bus_message_append(reply, "s", (item.service + item.path).c_str());
    }
    return result < 0 ? result : sd_bus_message_close_container(reply);
}

std::optional<FakeStatusNotifierWatcher::Item> FakeStatusNotifierWatcher::waitForItem(double timeoutSeconds) {
    std::unique_lock lock(mutex_);
    changed_.wait_for(lock, std::chrono::duration<double>(timeoutSeconds), [&] { return !items_.empty(); });
    if (items_.empty()) return std::nullopt;
    return items_.front();
}

std::optional<TrayMenuNode> readTrayMenu(const std::string& busAddress,
                                         const FakeStatusNotifierWatcher::Item& item, std::string& failure) {
    platform::SdBusHandle bus;
    if (!openBus(busAddress, bus, failure)) return std::nullopt;
    const std::string path = menuPath(bus.get(), item, failure);
    if (path.empty()) return std::nullopt;
    if (path == "/NO_DBUSMENU") {
        failure = "the item has no menu (Menu = /NO_DBUSMENU)";
        return std::nullopt;
    }
    sd_bus_error error = SD_BUS_ERROR_NULL;
    const platform::SdBusErrorRelease releaseError(&error);
    sd_bus_message* shown = nullptr;
    int result = sd_bus_call_method(bus.get(), item.service.c_str(), path.c_str(), menuInterface,
                                    "AboutToShow", &error, &shown, "i", 0);
    const platform::SdBusMessageHandle ownedShown(shown);
    if (result < 0) {
        failure = "AboutToShow failed: " + platform::sdBusErrorText(error, result);
        return std::nullopt;
    }
    sd_bus_message* reply = nullptr;
    result = sd_bus_call_method(bus.get(), item.service.c_str(), path.c_str(), menuInterface, "GetLayout",
                                &error, &reply, "iias", 0, -1, 0);
    const platform::SdBusMessageHandle owned(reply);
    uint32_t revision = 0;
    TrayMenuNode root;
    if (result < 0 || sd_bus_message_read(reply, "u", &revision) < 0 || !readNode(reply, root)) {
        failure = "GetLayout failed: " + platform::sdBusErrorText(error, result);
        return std::nullopt;
    }
    return root;
}

bool clickMenuItem(const std::string& busAddress, const FakeStatusNotifierWatcher::Item& item, int32_t id,
                   std::string& failure) {
    platform::SdBusHandle bus;
    if (!openBus(busAddress, bus, failure)) return false;
    const std::string path = menuPath(bus.get(), item, failure);
    if (path.empty()) return false;
    sd_bus_error error = SD_BUS_ERROR_NULL;
    const platform::SdBusErrorRelease releaseError(&error);
    sd_bus_message* reply = nullptr;
    const int result = sd_bus_call_method(bus.get(), item.service.c_str(), path.c_str(), menuInterface,
                                          "Event", &error, &reply, "isvu", id, "clicked", "i", 0, 0u);
    const platform::SdBusMessageHandle owned(reply);
    if (result < 0) failure = "Event failed: " + platform::sdBusErrorText(error, result);
    return result >= 0;
}

std::optional<TrayMenuNode> readTrayMenuWhen(const std::string& busAddress,
                                             const FakeStatusNotifierWatcher::Item& item,
                                             const std::function<bool(const TrayMenuNode&)>& done,
                                             double timeoutSeconds, std::string& failure) {
    std::optional<TrayMenuNode> menu;
    waitUntil(
        [&] {
            menu = readTrayMenu(busAddress, item, failure);
            return menu && done(*menu);
        },
        timeoutSeconds);
    return menu;
}

}  // namespace kavro::test
