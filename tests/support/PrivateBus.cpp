#include "support/PrivateBus.h"

#include <systemd/sd-bus.h>

#include <chrono>
#include <thread>

#include "support/TestChildProcess.h"

namespace kavro::test {

PrivateBus::PrivateBus() {
    directory_.write("bus.conf",
                     "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-BUS Bus Configuration 1.0//EN\"\n"
                     " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
                     "<busconfig>\n"
                     "  <type>kavro-test</type>\n"
                     "  <listen>unix:path=" +
                         directory_.file("bus") +
                         "</listen>\n"
                         "  <auth>EXTERNAL</auth>\n"
                         "  <policy context=\"default\">\n"
                         "    <allow user=\"*\"/>\n"
                         "    <allow own=\"*\"/>\n"
                         "    <allow send_destination=\"*\"/>\n"
                         "    <allow receive_sender=\"*\"/>\n"
                         "  </policy>\n"
                         "</busconfig>\n");
    // dbus-daemon prints its address on descriptor 3 once it listens.
    const ReadyChild child =
        startChildReportingReady({"dbus-daemon", "--config-file=" + directory_.file("bus.conf"), "--nofork",
                                  "--nopidfile", "--nosyslog", "--print-address=3"},
                                 "dbus-daemon", 20);
    if (child.pid <= 0) {
        failure_ = child.failure;
        return;
    }
    pid_ = child.pid;
    address_ = child.line;
}

PrivateBus::~PrivateBus() {
    endChild(pid_);
}

bool waitUntilConnected(platform::SdBusThread& thread) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!thread.sync([](sd_bus*) {})) {
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}

}  // namespace kavro::test
