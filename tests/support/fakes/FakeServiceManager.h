// A service manager that keeps each job's state in memory and records every
// call in order ("status <label>", "register <label>", "unregister <label>").
// A job starts not registered; registering makes it enabled unless told to fail.
// Definitions are systemd's unit texts; given an executable, registering also
// writes a system job's files into the system folder and unregistering removes them.
// The keep-alive marker's switches are kept apart ("on", "off") and handed to
// what the test sets as the privileged job, if anything.
#pragma once

#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "base/FileSystem.h"
#include "platform/ServiceManager.h"
#include "platform/linux/systemd/SystemdUnits.h"

namespace kavro::test {

class FakeServiceManager final : public platform::ServiceManager {
  public:
    using Status = platform::ServiceRegistrationStatus;

    Status status(const platform::ServiceJob& job) override {
        std::lock_guard lock(mutex_);
        calls_.push_back("status " + job.label);
        return stateOf(job.label);
    }
    platform::ServiceOperationResult registerService(const platform::ServiceJob& job) override {
        std::lock_guard lock(mutex_);
        calls_.push_back("register " + job.label);
        if (failing_.count(job.label)) return {false, "Access denied", failure_};
        states_[job.label] = Status::enabled;
        if (!executable_.empty() && job.scope == platform::ServiceJobScope::system) {
            createDirectories(systemFolder_);
            for (const auto& unit : platform::systemdUnitFiles(job, executable_))
                writeFileAtomically(systemFolder_ + "/" + unit.name, unit.text);
        }
        return {true, ""};
    }
    platform::ServiceOperationResult unregisterService(const platform::ServiceJob& job) override {
        std::lock_guard lock(mutex_);
        calls_.push_back("unregister " + job.label);
        if (failing_.count(job.label)) return {false, "Access denied", failure_};
        states_[job.label] = Status::notRegistered;
        if (!executable_.empty()) removeUnits(job.label);
        return {true, ""};
    }
    bool needsAdministrator(const platform::ServiceJob& job) override {
        std::lock_guard lock(mutex_);
        return needsAdministrator_ && job.scope != platform::ServiceJobScope::user;
    }
    std::string definitionPath(const platform::ServiceJob& job) override {
        std::lock_guard lock(folderMutex_);
        return systemFolder_ + "/" + job.label + ".service";
    }
    std::optional<std::string> installedDefinitionPath(const platform::ServiceJob& job) override {
        const std::string path = definitionPath(job);
        return pathExists(path) ? std::optional<std::string>(path) : std::nullopt;
    }
    std::vector<platform::ServiceDefinitionFile> definitionFiles(const platform::ServiceJob& job,
                                                                 const std::string& executable) override {
        std::vector<platform::ServiceDefinitionFile> files;
        for (const auto& unit : platform::systemdUnitFiles(job, executable))
            files.push_back({unit.name, unit.text});
        return files;
    }
    std::optional<platform::ServiceDefinition> parseDefinition(const std::string& text) override {
        return platform::parseSystemdServiceUnit(text);
    }
    platform::ServiceOperationResult setKeepAliveMarker(bool enabled) override {
        std::function<platform::ServiceOperationResult(bool)> job;
        {
            std::lock_guard lock(mutex_);
            markerSwitches_.push_back(enabled ? "on" : "off");
            job = markerJob_;
        }
        return job ? job(enabled) : platform::ServiceOperationResult{true, ""};
    }
    std::optional<std::string> packageInstalledDefinition(const platform::ServiceJob& job) override {
        std::lock_guard lock(mutex_);
        if (!packaged_.count(job.label)) return std::nullopt;
        return "/usr/lib/systemd/system/" + job.label + ".service";
    }

    void setStatus(const std::string& label, Status status) {
        std::lock_guard lock(mutex_);
        states_[label] = status;
    }
    Status state(const std::string& label) {
        std::lock_guard lock(mutex_);
        return stateOf(label);
    }
    void setFailing(const std::string& label, bool failing = true) {
        std::lock_guard lock(mutex_);
        if (failing) {
            failing_.insert(label);
        } else {
            failing_.erase(label);
        }
    }
    // Changes to the machine's jobs ask for an administrator; a failing one fails this way.
    void setNeedsAdministrator(bool needs, platform::AdministratorFailure failure = {}) {
        std::lock_guard lock(mutex_);
        needsAdministrator_ = needs;
        failure_ = failure;
    }
    void setPackageInstalled(const std::string& label) {
        std::lock_guard lock(mutex_);
        packaged_.insert(label);
    }
    void setSystemFolder(std::string folder) {
        std::lock_guard lock(folderMutex_);
        systemFolder_ = std::move(folder);
    }
    // What the privileged command does with the marker.
    void setMarkerJob(std::function<platform::ServiceOperationResult(bool enabled)> job) {
        std::lock_guard lock(mutex_);
        markerJob_ = std::move(job);
    }
    // The marker's switches since the last take.
    std::vector<std::string> takeMarkerSwitches() {
        std::lock_guard lock(mutex_);
        return std::exchange(markerSwitches_, {});
    }
    // Registering writes definitions for this executable.
    void setDefinitionExecutable(std::string executable) { executable_ = std::move(executable); }
    void removeDefinitions(const std::string& label) { removeUnits(label); }
    // Another fake's step, in the same record.
    void note(const std::string& call) {
        std::lock_guard lock(mutex_);
        calls_.push_back(call);
    }
    // Calls since the last take, and forgets them.
    std::vector<std::string> takeCalls() {
        std::lock_guard lock(mutex_);
        return std::exchange(calls_, {});
    }
    // Only the calls that change something.
    std::vector<std::string> takeChanges() {
        std::vector<std::string> changes;
        for (auto& call : takeCalls()) {
            if (call.rfind("status ", 0) != 0) changes.push_back(std::move(call));
        }
        return changes;
    }

  private:
    void removeUnits(const std::string& label) {
        std::lock_guard lock(folderMutex_);
        for (const char* suffix : {".service", ".path", ".socket"})
            removeFile(systemFolder_ + "/" + label + suffix);
    }
    Status stateOf(const std::string& label) const {
        auto found = states_.find(label);
        return found == states_.end() ? Status::notRegistered : found->second;
    }

    std::mutex mutex_;
    std::map<std::string, Status> states_;
    std::set<std::string> failing_;
    std::set<std::string> packaged_;
    bool needsAdministrator_ = false;
    platform::AdministratorFailure failure_ = platform::AdministratorFailure::none;
    std::vector<std::string> calls_;
    std::vector<std::string> markerSwitches_;
    std::function<platform::ServiceOperationResult(bool)> markerJob_;
    std::mutex folderMutex_;
    std::string systemFolder_ = "/etc/systemd/system";
    std::string executable_;
};

}  // namespace kavro::test
