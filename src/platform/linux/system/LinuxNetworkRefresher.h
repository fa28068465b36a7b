// The network refresh on Linux: NetworkManager (nmcli) when it runs, else
// systemd-networkd (networkctl) when it runs, else the named links brought
// down and up. Every tool is run with an argument vector.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "platform/LinkRoutes.h"
#include "platform/NetworkRefresh.h"

namespace kavro::platform {

class LinuxNetworkRefresher final : public NetworkRefresher {
  public:
    // toolFolders: where nmcli and networkctl are looked for, in order, below the
    // system root at the time of the look-up (a test installation finds only its
    // stand-ins: the network managers are daemons of the whole machine).
    LinuxNetworkRefresher(std::shared_ptr<LinkRoutes> links,
                          std::vector<std::string> toolFolders = {"/usr/bin", "/bin", "/usr/sbin", "/sbin"});

    NetworkRefreshResult refresh(const std::vector<std::string>& interfaces) override;

  private:
    std::string tool(const std::string& name) const;
    NetworkRefreshResult run(const std::vector<std::string>& arguments) const;
    NetworkRefreshResult runEach(const std::string& program, const std::vector<std::string>& prefix,
                                 const std::vector<std::string>& interfaces) const;

    std::shared_ptr<LinkRoutes> links_;
    std::vector<std::string> toolFolders_;
};

}  // namespace kavro::platform
