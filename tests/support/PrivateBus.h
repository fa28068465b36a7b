// A private D-Bus daemon for one test, with its own configuration (one user
// socket in a temporary folder, everything allowed): services under test and
// their stand-ins meet there instead of on the machine's buses. Skips where
// dbus-daemon is missing.
//
//   PrivateBus bus;
//   KAVRO_REQUIRE_PRIVATE_BUS(bus);
#pragma once

#include <sys/types.h>

#include <string>

#include "platform/linux/freedesktop/SdBusThread.h"
#include "support/TemporaryDirectory.h"

namespace kavro::test {

class PrivateBus {
  public:
    PrivateBus();
    ~PrivateBus();
    PrivateBus(const PrivateBus&) = delete;
    PrivateBus& operator=(const PrivateBus&) = delete;

    bool isRunning() const { return pid_ > 0; }
    // "unix:path=…,guid=…" while running.
    const std::string& address() const { return address_; }
    const std::string& failure() const { return failure_; }

  private:
    TemporaryDirectory directory_;
    pid_t pid_ = -1;
    std::string address_;
    std::string failure_;
};

// Waits until the thread serves a live connection to the bus; false after 10 s.
bool waitUntilConnected(platform::SdBusThread& thread);

}  // namespace kavro::test

#define KAVRO_REQUIRE_PRIVATE_BUS(bus) \
    if (!(bus).isRunning()) GTEST_SKIP() << "no private bus for this test: " << (bus).failure()
