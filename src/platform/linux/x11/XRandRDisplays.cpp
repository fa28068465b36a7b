#include "platform/linux/x11/XRandRDisplays.h"

#include <X11/extensions/Xrandr.h>

#include "base/CFree.h"

namespace kavro::platform {

std::optional<std::vector<XRandRDisplayServices::Monitor>> XRandRDisplayServices::monitors() const {
    std::lock_guard lock(mutex_);
    std::string error;
    X11Connection* connection = connection_.get(error);
    if (!connection) return std::nullopt;
    int eventBase = 0, errorBase = 0, major = 0, minor = 0;
    if (!XRRQueryExtension(connection->display(), &eventBase, &errorBase) ||
        !XRRQueryVersion(connection->display(), &major, &minor) || major < 1 || (major == 1 && minor < 5)) {
        return std::nullopt;
    }
    int count = 0;
    const CHandle<XRRMonitorInfo, XRRFreeMonitors> info(
        XRRGetMonitors(connection->display(), connection->root(), True, &count));
    if (connection->isBroken()) {
        connection_.reset();
        return std::nullopt;
    }
    std::vector<Monitor> result;
    for (int i = 0; info && i < count; ++i) {
        const auto& m = info.get()[i];
        if (m.width <= 0 || m.height <= 0) continue;
        Monitor monitor;
        monitor.id = m.noutput > 0 ? static_cast<uint32_t>(m.outputs[0]) : static_cast<uint32_t>(m.name);
        monitor.x = m.x;
        monitor.y = m.y;
        monitor.width = m.width;
        monitor.height = m.height;
        monitor.primary = m.primary;
        result.push_back(monitor);
    }
    return result;
}

std::optional<XRandRDisplayServices::Monitor> XRandRDisplayServices::monitor(uint32_t displayID) const {
    if (auto all = monitors()) {
        for (const auto& m : *all) {
            if (m.id == displayID) return m;
        }
    }
    return std::nullopt;
}

std::optional<std::vector<uint32_t>> XRandRDisplayServices::onlineDisplayList() const {
    auto all = monitors();
    if (!all) return std::nullopt;
    std::vector<uint32_t> ids;
    for (const auto& m : *all) ids.push_back(m.id);
    return ids;
}

uint32_t XRandRDisplayServices::mainDisplayID() const {
    auto all = monitors();
    if (!all || all->empty()) return 0;
    for (const auto& m : *all) {
        if (m.primary) return m.id;
    }
    return all->front().id;
}

DisplayBounds XRandRDisplayServices::bounds(uint32_t displayID) const {
    if (auto m = monitor(displayID)) {
        return {static_cast<double>(m->x), static_cast<double>(m->y), static_cast<double>(m->width),
                static_cast<double>(m->height)};
    }
    return {};
}

std::optional<DisplayMode> XRandRDisplayServices::currentMode(uint32_t displayID) const {
    if (auto m = monitor(displayID)) return DisplayMode{m->width, m->height, m->width, m->height};
    return std::nullopt;
}

int64_t XRandRDisplayServices::pixelsWide(uint32_t displayID) const {
    auto m = monitor(displayID);
    return m ? m->width : 0;
}

int64_t XRandRDisplayServices::pixelsHigh(uint32_t displayID) const {
    auto m = monitor(displayID);
    return m ? m->height : 0;
}

}  // namespace kavro::platform
