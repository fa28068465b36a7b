// A composition root in mode ui whose sockets and queues are stand-ins, for
// the tests of the parts of the interface that hold one.
#pragma once

#include <memory>

#include "platform/linux/LinuxPlatformServices.h"
#include "session/AppEnvironment.h"
#include "session/SessionFakes.h"
#include "support/ManualExecutor.h"
#include "support/fakes/FakeCapturePlatform.h"
#include "support/fakes/FakeNetworkInterfaceProvider.h"
#include "support/fakes/FakeSocketCalls.h"
#include "support/fakes/FakeSystemNotificationCenter.h"
#include "support/fakes/FakeUSBDeviceRegistry.h"

namespace kavro::test {

inline AppEnvironmentDependencies uiTestEnvironmentDependencies(
    std::shared_ptr<Executor> diagnosticsExecutor) {
    AppEnvironmentDependencies dependencies;
    dependencies.session.makeControlChannel = [](ControlService::MessageHandler) {
        return std::make_shared<FakeControlChannel>();
    };
    dependencies.session.displayTopology = [] { return std::string("1:0,0:1920x1080:1"); };
    dependencies.discovery.queue = std::make_shared<ManualExecutor>();
    dependencies.discovery.interfaceProvider = std::make_shared<FakeNetworkInterfaceProvider>();
    dependencies.discovery.sockets = std::make_shared<FakeSocketCalls>();
    dependencies.discovery.saveInterface = [](const NetworkInterfaceCandidate&) {};
    dependencies.diagnosticsExecutor = std::move(diagnosticsExecutor);
    return dependencies;
}

// The machine's services with stand-ins for the notifications, the one display, the USB devices (none)
// and no HID emulator.
inline platform::PlatformServices uiTestPlatform(int64_t width = 1920, int64_t height = 1080) {
    platform::PlatformServices platform = platform::makeLinuxPlatformServices();
    platform.systemNotifications = std::make_shared<FakeSystemNotificationCenter>();
    platform.distributedNotifications = nullptr;
    // Nothing of a test owns the application's name on whatever session bus the machine has.
    platform.applicationActivation = nullptr;
    auto displays = std::make_shared<FakeDisplayServices>();
    displays->setSingleDisplay(1, width, height);
    platform.displays = displays;
    platform.usbDevices = std::make_shared<FakeUSBDeviceRegistry>();
    platform.hidDevices = nullptr;
    return platform;
}

}  // namespace kavro::test
