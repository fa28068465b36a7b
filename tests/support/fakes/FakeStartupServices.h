// A start-up service manager that records the calls it gets and answers from
// its fields: for the desktop application's tests, which must never touch the
// machine's real service manager.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "services/StartupServiceManager.h"

namespace kavro::test {

class FakeStartupServices final : public StartupServiceManager {
  public:
    using Status = platform::ServiceRegistrationStatus;

    StartupServiceStatus startupStatus() override {
        calls.push_back("status");
        return status;
    }
    void registerUSBServer() override { calls.push_back("register-usb-server"); }
    void unregisterSessionServerAgent() override { calls.push_back("unregister-session-server"); }
    StartupServiceStatus applyDefaultStartupPolicy() override {
        calls.push_back("default-policy");
        return status;
    }
    void enableStartupServices() override {
        calls.push_back("enable");
        if (duringChange) duringChange();
        status = afterEnable;
    }
    void disableStartupServices() override {
        calls.push_back("disable");
        if (duringChange) duringChange();
        status = {};
    }
    std::optional<std::string> applicationsLocationError() override { return locationError; }
    std::string diskEncryptionStatusOutput() override { return "status=0 output=Disk encryption is Off."; }
    DiskEncryptionState diskEncryptionState() override { return encryption; }
    bool launchAtLoginPreference() override { return preference; }
    void recordExplicitPreference(bool enabled) override {
        calls.push_back(std::string("record ") + (enabled ? "1" : "0"));
    }
    void pauseRegisteredJobsForDevelopment() override { calls.push_back("pause"); }
    void resumeRegisteredJobsAfterDevelopmentPause() override { calls.push_back("resume"); }

    StartupServiceStatus status;
    StartupServiceStatus afterEnable{true,
                                     false,
                                     Status::enabled,
                                     Status::enabled,
                                     Status::enabled,
                                     Status::enabled,
                                     Status::notRegistered};
    std::optional<std::string> locationError;
    DiskEncryptionState encryption = DiskEncryptionState::unknown;
    bool preference = false;
    // Runs inside an enable or disable (a step that asks for an administrator, say).
    std::function<void()> duringChange;
    std::vector<std::string> calls;
};

}  // namespace kavro::test
