// Host names from gethostname() and the PRETTY_HOSTNAME entry of
// /etc/machine-info (below the Paths system root).
#pragma once

#include <string>

#include "platform/HostNames.h"

namespace kavro::platform {

class LinuxHostNames final : public HostNameSource {
  public:
    std::string localHostName() const override;
    std::string computerName() const override;
    std::string hostName() const override;
};

// The value of PRETTY_HOSTNAME in machine-info text (quotes and backslash escapes removed).
std::string prettyHostNameFromMachineInfo(const std::string& text);

}  // namespace kavro::platform
