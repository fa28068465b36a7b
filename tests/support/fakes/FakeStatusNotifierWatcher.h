// A stand-in StatusNotifierWatcher on a private bus, the way a panel's status
// area offers one: owns org.kde.StatusNotifierWatcher, says a host is
// registered, and records each item that registers. readTrayMenu() then reads
// an item's menu as a host does: the item's Menu property, AboutToShow on the
// root, and GetLayout of the whole tree over DBusMenu; clickMenuItem() sends
// the Event a host sends for a click.
#pragma once

#include <systemd/sd-bus.h>

#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/linux/freedesktop/SdBusThread.h"

namespace kavro::test {

// One entry of a DBusMenu layout with the properties hosts draw from.
struct TrayMenuNode {
    int32_t id = 0;
    std::string label;
    bool separator = false;
    bool enabled = true;
    bool visible = true;
    bool submenu = false;  // "children-display" is "submenu"
    // "toggle-state" of an entry whose "toggle-type" is set: 1 on, 0 off; none without a toggle.
    std::optional<int32_t> toggleState;
    std::vector<TrayMenuNode> children;

    // The child with the label, or null.
    const TrayMenuNode* child(const std::string& childLabel) const;
    // The labels of the children that are no separators.
    std::vector<std::string> labels() const;
};

class FakeStatusNotifierWatcher {
  public:
    // The bus name an item registered (the item's own, or the sender's when it gave a path) and its object
    // path.
    struct Item {
        std::string service;
        std::string path;
    };

    explicit FakeStatusNotifierWatcher(const std::string& busAddress);
    ~FakeStatusNotifierWatcher();

    bool isReady() const { return ready_; }
    // Waits until an item has registered.
    std::optional<Item> waitForItem(double timeoutSeconds);

  private:
    static int registerItem(sd_bus_message* call, void* userdata, sd_bus_error* error);
    static int registerHost(sd_bus_message* call, void* userdata, sd_bus_error* error);
    static int readItems(sd_bus* bus, const char* path, const char* interface, const char* property,
                         sd_bus_message* reply, void* userdata, sd_bus_error* error);

    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<Item> items_;
    bool ready_ = false;
    std::unique_ptr<platform::SdBusThread> thread_;
};

// The item's menu as a host reads it; none with the reason in `failure`.
std::optional<TrayMenuNode> readTrayMenu(const std::string& busAddress,
                                         const FakeStatusNotifierWatcher::Item& item, std::string& failure);
// The menu read again and again until `done` holds for it (an application refreshes it as it changes) or
// the time is up: the last one read, none when it could not be read.
std::optional<TrayMenuNode> readTrayMenuWhen(const std::string& busAddress,
                                             const FakeStatusNotifierWatcher::Item& item,
                                             const std::function<bool(const TrayMenuNode&)>& done,
                                             double timeoutSeconds, std::string& failure);
// Event(id, "clicked", 0, 0) on the item's menu; false with the reason in `failure`.
bool clickMenuItem(const std::string& busAddress, const FakeStatusNotifierWatcher::Item& item, int32_t id,
                   std::string& failure);

}  // namespace kavro::test
