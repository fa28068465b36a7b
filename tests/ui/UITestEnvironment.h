// A composition root in mode ui whose sockets and queues are stand-ins, for
// the tests of the parts of the interface that hold one.
#pragma once

#include <memory>

#include "session/AppEnvironment.h"
#include "session/SessionFakes.h"
#include "support/FakeNetworkInterfaceProvider.h"
#include "support/FakeSocketCalls.h"
#include "support/FakeSystemNotificationCenter.h"
#include "support/ManualExecutor.h"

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
    dependencies.systemNotifications = std::make_shared<FakeSystemNotificationCenter>();
    dependencies.displayFingerprint = [] { return MacDisplayFingerprint{{{1, 0, 0, 1920, 1080, true}}}; };
    dependencies.usbDevices = [] { return std::vector<platform::USBDeviceDescription>{}; };
    return dependencies;
}

}  // namespace kavro::test
