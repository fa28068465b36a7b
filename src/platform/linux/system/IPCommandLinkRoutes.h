// Link addresses and routes through iproute2's `ip` (JSON output for reads),
// always with an argument vector.
#pragma once

#include <string>
#include <vector>

#include "platform/LinkRoutes.h"

namespace kavro::platform {

class IPCommandLinkRoutes final : public LinkRoutes {
  public:
    // ipPath: the tool; empty: the first of the usual system locations that exists.
    explicit IPCommandLinkRoutes(std::string ipPath = "");

    std::optional<std::vector<LinkIPv4Address>> addresses(const std::string& interface) override;
    std::optional<std::string> routeInterface(const std::string& destination) override;
    LinkToolResult setAddress(const std::string& interface, const std::string& address,
                              const std::string& mask) override;
    LinkToolResult addNetworkRoute(const std::string& network, const std::string& mask,
                                   const std::string& interface) override;
    LinkToolResult changeNetworkRoute(const std::string& network, const std::string& mask,
                                      const std::string& interface) override;
    LinkToolResult cycleLink(const std::string& interface) override;

  private:
    LinkToolResult run(std::vector<std::string> arguments);
    LinkToolResult networkRoute(const char* verb, const std::string& network, const std::string& mask,
                                const std::string& interface);

    std::string ipPath_;
};

}  // namespace kavro::platform
