// Asks the machine's network configuration to take a fresh look at its
// interfaces, as a step of the link's recovery: the network manager in charge
// re-reads the named interfaces (or its configuration when none is named);
// without one, the named interfaces are brought down and up. Blocking; call
// it from a service queue.
#pragma once

#include <memory>
#include <string>
#include <vector>

namespace kavro::platform {

struct NetworkRefreshResult {
    bool launched = false;  // false: the tool could not be started (output holds why)
    int status = 0;         // exit status of the step that decided the outcome
    std::string output;     // trimmed text of the tools, "; "-joined

    bool operator==(const NetworkRefreshResult&) const = default;
};

class NetworkRefresher {
  public:
    virtual ~NetworkRefresher() = default;
    virtual NetworkRefreshResult refresh(const std::vector<std::string>& interfaces) = 0;
};

}  // namespace kavro::platform
