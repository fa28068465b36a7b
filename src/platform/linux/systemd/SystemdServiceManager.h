// The service manager on systemd. Registering a job writes its unit files
// (for this installation's executable) into the folder of its scope — the
// machine's units, the calling user's own, or every user's — reloads the
// manager and enables (and, where a manager runs for the scope, starts) it;
// unregistering disables and stops it and removes the files. A process
// without root hands machine-wide jobs and the keep-alive marker to `pkexec
// kavro --service-job`, which does the same as root after asking for an
// administrator; root runs that command itself for the marker.
#pragma once

#include <string>
#include <vector>

#include "platform/ServiceManager.h"

namespace kavro::platform {

class SystemdServiceManager final : public ServiceManager {
  public:
    struct Configuration {
        std::string systemctl;
        std::string pkexec;
        // What the units run, and what pkexec runs for a machine-wide job.
        std::string executable;
        std::string systemFolder;    // /etc/systemd/system
        std::string allUsersFolder;  // /etc/systemd/user
        std::string userFolder;      // ~/.config/systemd/user
        // Where packages put units, searched after the folders above.
        std::vector<std::string> systemPackageFolders;
        std::vector<std::string> userPackageFolders;
        // Writes machine-wide definitions itself instead of through pkexec.
        bool privileged = false;
    };

    explicit SystemdServiceManager(Configuration configuration);

    ServiceRegistrationStatus status(const ServiceJob& job) override;
    ServiceOperationResult registerService(const ServiceJob& job) override;
    ServiceOperationResult unregisterService(const ServiceJob& job) override;
    bool needsAdministrator(const ServiceJob& job) override;
    std::string definitionPath(const ServiceJob& job) override;
    std::optional<std::string> installedDefinitionPath(const ServiceJob& job) override;
    std::optional<std::string> packageInstalledDefinition(const ServiceJob& job) override;
    std::vector<ServiceDefinitionFile> definitionFiles(const ServiceJob& job,
                                                       const std::string& executable) override;
    std::optional<ServiceDefinition> parseDefinition(const std::string& text) override;
    ServiceOperationResult setKeepAliveMarker(bool enabled) override;

  private:
    struct Run {
        bool ok = false;
        std::string output;
    };
    Run run(std::vector<std::string> arguments, double timeoutSeconds) const;
    Run systemctl(const ServiceJob& job, std::vector<std::string> arguments) const;
    // `<executable> --service-job <arguments>` as root: through pkexec unless privileged.
    ServiceOperationResult serviceJob(const std::vector<std::string>& arguments) const;
    const std::string& folder(const ServiceJob& job) const;
    // The job's main unit the manager loads: the first of that name in its folders, whatever it is.
    std::optional<std::string> loadedServiceUnit(const ServiceJob& job) const;

    Configuration configuration_;
};

}  // namespace kavro::platform
