#include "platform/linux/freedesktop/XdgWorkspace.h"

#include <systemd/sd-bus.h>

#include "base/ProcessRunner.h"
#include "base/Text.h"
#include "platform/linux/freedesktop/SdBusThread.h"

namespace kavro::platform {

namespace {

constexpr double openTimeoutSeconds = 10.0;
constexpr uint64_t showItemsTimeoutMicroseconds = 5'000'000;

}  // namespace

bool XdgWorkspace::openPath(const std::string& path) {
    // Only absolute paths: a text beginning with "-" would read as an option.
    if (path.empty() || path.front() != '/') return false;
    ProcessOptions options;
    options.timeoutSeconds = openTimeoutSeconds;
    return runProcess({opener_, path}, options).succeeded();
}

bool XdgWorkspace::selectFile(const std::string& path) {
    if (path.empty() || path.front() != '/') return false;
    SdBusThread::Options options;
    options.kind = SdBusThread::BusKind::user;
    options.address = busAddress_;
    SdBusHandle bus;
    if (openSdBus(options, bus) < 0 || !bus) return false;
    sd_bus_set_method_call_timeout(bus.get(), showItemsTimeoutMicroseconds);
    sd_bus_error error = SD_BUS_ERROR_NULL;
    const SdBusErrorRelease releaseError(&error);
    sd_bus_message* reply = nullptr;
    const std::string uri = fileURI(path);
    const int result = sd_bus_call_method(bus.get(), "org.freedesktop.FileManager1",
                                          "/org/freedesktop/FileManager1", "org.freedesktop.FileManager1",
                                          "ShowItems", &error, &reply, "ass", 1, uri.c_str(), "");
    const SdBusMessageHandle ownedReply(reply);
    return result >= 0;
}

}  // namespace kavro::platform
