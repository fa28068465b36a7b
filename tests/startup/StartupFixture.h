// A private world for the start-up tests: a temporary home and system root
// (boot id included), platform services with a fake process table and host names, virtual time for
// the start-up stamps and waits, and a log capture. Everything is restored
// when the fixture ends.
#pragma once

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/PlatformServices.h"
#include "startup/StartupConfiguration.h"
#include "support/LogCapture.h"
#include "support/ManualExecutor.h"
#include "support/TemporaryDirectory.h"
#include "support/fakes/FakeConsoleSessionSource.h"
#include "support/fakes/FakeHostNames.h"
#include "support/fakes/FakeProcessTable.h"
#include "support/fakes/FakeUserAccounts.h"

namespace kavro::test {

class StartupTest : public ::testing::Test {
  protected:
    StartupTest();
    ~StartupTest() override;

    // The start-up folder of the test's own user.
    std::string startupFolder() const;
    std::string startupFile(const std::string& name) const { return startupFolder() + "/" + name; }
    void writeStartupFile(const std::string& name, const std::string& content) const;
    std::string readStartupFile(const std::string& name) const;
    bool startupFileExists(const std::string& name) const;
    void setBootToken(const std::string& token) const;
    // A stored record of the test user (enabled, this installation unless said otherwise).
    StartupUserConfiguration storedConfiguration(std::optional<std::string> bundlePath,
                                                 std::optional<std::string> appVersion) const;
    // The pid and bundle path this process reports as its own.
    static int32_t ownPID() { return ::getpid(); }

    TemporaryDirectory root_;
    std::string home_;
    std::shared_ptr<FakeProcessTable> processes_ = std::make_shared<FakeProcessTable>();
    // The Linux services with the fake process table, host names and console (nobody at it) in their places.
    platform::PlatformServices platform_;
    std::shared_ptr<ManualClock> clock_ = std::make_shared<ManualClock>();
    std::unique_ptr<LogCapture> log_;

  private:
    std::vector<std::unique_ptr<ScopedEnvironment>> environment_;
};

}  // namespace kavro::test
