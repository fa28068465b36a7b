// The machine's names as the local peer identity reads them: the host's own
// name without a domain, the readable computer name, and the full host name.
// Stateless; every call asks the system again.
#pragma once

#include <memory>
#include <string>

namespace kavro::platform {

class HostNameSource {
  public:
    virtual ~HostNameSource() = default;
    // The name the host goes by on the local link, without a domain; empty when unknown.
    virtual std::string localHostName() const = 0;
    // The readable name an administrator gave the machine; empty when none.
    virtual std::string computerName() const = 0;
    // The kernel's host name as it is; empty when unknown.
    virtual std::string hostName() const = 0;
};

}  // namespace kavro::platform
