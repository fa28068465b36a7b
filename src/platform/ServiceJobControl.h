// The service manager's verbs on one instance of it, for jobs whose
// definitions are already in place: whether an instance runs (the machine's,
// or one user's), whether a job is loaded and running, reloading the
// instance's definitions, enabling, starting or restarting a job, and
// unloading it. Every call runs the manager's tool with an argument vector
// and a time limit and reports what the tool said; a call that cannot start
// the tool says so. Blocking; any thread. The Linux implementation runs
// systemctl (as root, another user's manager through --machine=<user>@.host).
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "platform/ServiceManager.h"

namespace kavro::platform {

// Which manager instance: the machine's, or the one of a logged-in user.
struct ServiceDomain {
    bool system = true;
    uint32_t uid = 0;
    std::string userName;

    static ServiceDomain machine() { return {}; }
    static ServiceDomain user(uint32_t uid, std::string userName) {
        return {false, uid, std::move(userName)};
    }
    bool operator==(const ServiceDomain&) const = default;
};

struct ServiceControlResult {
    bool launched = false;
    std::string launchError;  // when not launched
    int status = -1;          // the tool's exit status
    bool timedOut = false;
    std::string output;  // standard output and error together, trimmed, valid UTF-8
    // The tool's arguments after its own name, as they were run.
    std::vector<std::string> arguments;

    bool succeeded() const { return launched && !timedOut && status == 0; }
};

class ServiceJobControl {
  public:
    virtual ~ServiceJobControl() = default;
    // The user's manager runs (a logged-in user has one).
    virtual ServiceControlResult isDomainReady(const ServiceDomain& domain, double timeoutSeconds) = 0;
    // The job is loaded and running (a job started by its clients: its socket listens).
    virtual ServiceControlResult isLoaded(const ServiceJob& job, const ServiceDomain& domain,
                                          double timeoutSeconds) = 0;
    // The instance reads its definitions again.
    virtual ServiceControlResult load(const ServiceDomain& domain, double timeoutSeconds) = 0;
    virtual ServiceControlResult enable(const ServiceJob& job, const ServiceDomain& domain,
                                        double timeoutSeconds) = 0;
    // restart: stop a running job first.
    virtual ServiceControlResult kickstart(const ServiceJob& job, const ServiceDomain& domain, bool restart,
                                           double timeoutSeconds) = 0;
    // Stops the job and takes it out of the instance; its definition stays.
    virtual ServiceControlResult unload(const ServiceJob& job, const ServiceDomain& domain,
                                        double timeoutSeconds) = 0;
};

}  // namespace kavro::platform
