// Gives the bridge's network interface its 10.* address and sends the whole
// 10.0.0.0/8 network through it: the address recorded in "kavro-network.json"
// by the desktop application (or the default 10.29.155.10/255.0.0.0) when
// the interface has none, then the route, added or replaced until the route
// to 10.255.255.254 leaves through the interface. Runs on the monitor queue
// and blocks it while the tools run.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/LinkRoutes.h"
#include "platform/UserAccounts.h"
#include "runtime/ServedUser.h"
#include "usb_service/root/RootServerLog.h"

namespace kavro {

struct WantedLinkAddress {
    std::string address;
    std::string mask;

    bool operator==(const WantedLinkAddress&) const = default;
};

struct RouteRepairResult {
    bool ok = false;
    std::string message;

    bool operator==(const RouteRepairResult&) const = default;
};

// The address recorded by the account the root roles serve, when it is a
// valid 10.* address with a contiguous mask; else the default.
WantedLinkAddress wantedLinkAddress(const ConsoleUserLookup& lookup);

class LinkRouteRepair {
  public:
    LinkRouteRepair(std::shared_ptr<platform::LinkRoutes> links, std::function<WantedLinkAddress()> wanted,
                    RootLogFunction log);

    // Tries the names in order; the first that ends with the route through it wins.
    RouteRepairResult repair(const std::vector<std::string>& bsdNames, const std::string& reason);

  private:
    std::shared_ptr<platform::LinkRoutes> links_;
    std::function<WantedLinkAddress()> wanted_;
    RootLogFunction log_;
};

inline constexpr const char* defaultLinkAddress = "10.29.155.10";
inline constexpr const char* defaultLinkMask = "255.0.0.0";
inline constexpr const char* linkProbeAddress = "10.255.255.254";
inline constexpr const char* linkNetwork = "10.0.0.0";
inline constexpr const char* linkNetworkMask = "255.0.0.0";

}  // namespace kavro
