// The service manager's verbs on systemd: systemctl with an argument vector
// and a time limit (SIGTERM at the limit, SIGKILL 0.5 s later). A user's own
// manager is reached with --user; another user's (from root) with --user
// --machine=<name>@.host. Loaded means the job's entry unit is active: the
// socket of a job its clients start, the path unit of a job kept alive by the
// start-up marker, else the service.
#pragma once

#include <string>
#include <vector>

#include "platform/ServiceJobControl.h"

namespace kavro::platform {

class SystemctlJobControl final : public ServiceJobControl {
  public:
    struct Configuration {
        std::string systemctl = "/usr/bin/systemctl";
        uint32_t euid = 0;
    };

    explicit SystemctlJobControl(Configuration configuration);

    ServiceControlResult isDomainReady(const ServiceDomain& domain, double timeoutSeconds) override;
    ServiceControlResult isLoaded(const ServiceJob& job, const ServiceDomain& domain,
                                  double timeoutSeconds) override;
    ServiceControlResult load(const ServiceDomain& domain, double timeoutSeconds) override;
    ServiceControlResult enable(const ServiceJob& job, const ServiceDomain& domain,
                                double timeoutSeconds) override;
    ServiceControlResult kickstart(const ServiceJob& job, const ServiceDomain& domain, bool restart,
                                   double timeoutSeconds) override;
    ServiceControlResult unload(const ServiceJob& job, const ServiceDomain& domain,
                                double timeoutSeconds) override;

    // The arguments after "systemctl" that select the domain's manager; none for a name that is not one.
    std::optional<std::vector<std::string>> scopeArguments(const ServiceDomain& domain) const;

  private:
    ServiceControlResult run(const ServiceDomain& domain, std::vector<std::string> arguments,
                             double timeoutSeconds) const;

    Configuration configuration_;
};

}  // namespace kavro::platform
