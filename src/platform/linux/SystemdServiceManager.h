// The service manager on systemd. A job's definition files lie in the
// installation's unit folder: registering links every file of the job (a
// socket unit's service beside it) and enables and starts the named unit;
// unregistering disables and stops them all (which removes the links).
#pragma once

#include <string>
#include <vector>

#include "platform/ServiceManager.h"

namespace kavro::platform {

class SystemdServiceManager final : public ServiceManager {
  public:
    SystemdServiceManager(std::string systemctlPath, std::string unitFolder);

    ServiceRegistrationStatus status(const std::string& unit) override;
    ServiceOperationResult registerService(const std::string& unit) override;
    ServiceOperationResult unregisterService(const std::string& unit) override;

  private:
    struct Run {
        bool ok = false;
        std::string output;
    };
    Run systemctl(std::vector<std::string> arguments) const;
    // The unit and the other definition files of the same job, all in the unit folder.
    std::vector<std::string> jobFiles(const std::string& unit) const;

    std::string systemctlPath_;
    std::string unitFolder_;
};

}  // namespace kavro::platform
