// Registration of this installation's background jobs with the machine's
// service manager: the state of a job, registering it (it then starts when
// the manager's conditions say so) and unregistering it (which also stops it).
// Job definitions ship with the installation; a job is named by its unit
// name ("com.brenlow.kavro.usb-server.socket"). Blocking; the Linux
// implementation runs systemctl with argument vectors.
#pragma once

#include <memory>
#include <string>
#include <string_view>

namespace kavro::platform {

// The registration scale of the platform's service management.
enum class ServiceRegistrationStatus { notRegistered = 0, enabled = 1, requiresApproval = 2, notFound = 3 };

// "not-registered", "enabled", "requires-approval", "not-found".
std::string_view serviceRegistrationStatusText(ServiceRegistrationStatus status);

struct ServiceOperationResult {
    bool ok = false;
    std::string error;  // the manager's text when not ok

    bool operator==(const ServiceOperationResult&) const = default;
};

class ServiceManager {
  public:
    virtual ~ServiceManager() = default;
    // notFound: the installation has no such definition (or there is no manager).
    virtual ServiceRegistrationStatus status(const std::string& unit) = 0;
    virtual ServiceOperationResult registerService(const std::string& unit) = 0;
    virtual ServiceOperationResult unregisterService(const std::string& unit) = 0;
};

}  // namespace kavro::platform
