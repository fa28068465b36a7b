// A start-up service manager that records its calls and reports the status
// the test sets (enabling switches it to afterEnable).
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "services/StartupServiceManager.h"

namespace kavro::test {

class FakeStartupServices final : public StartupServiceManager {
  public:
    StartupStatus startupStatus() override {
        calls.push_back("status");
        return status;
    }
    StartupStatus applyDefaultStartupPolicy() override { return status; }
    void enableStartupServices() override {
        calls.push_back("enable");
        status = afterEnable;
    }
    void disableStartupServices() override {
        calls.push_back("disable");
        status = {};
    }
    std::optional<std::string> applicationsLocationError() override { return locationError; }
    std::string fileVaultStatusOutput() override { return "FileVault is Off."; }
    DiskEncryptionState fileVaultState() override { return encryption; }
    bool launchAtLoginPreference() override { return preference; }
    void recordExplicitPreference(bool enabled) override {
        calls.push_back(std::string("record ") + (enabled ? "1" : "0"));
    }
    void pauseRegisteredJobsForDevelopment() override {}
    void resumeRegisteredJobsAfterDevelopmentPause() override {}
    void registerUSBServer() override {}
    void unregisterSessionServerAgent() override {}

    StartupStatus status;
    StartupStatus afterEnable{true, false, "enabled", "enabled", "enabled", "enabled", "notRegistered"};
    std::optional<std::string> locationError;
    DiskEncryptionState encryption = DiskEncryptionState::unknown;
    bool preference = false;
    std::vector<std::string> calls;
};

}  // namespace kavro::test
