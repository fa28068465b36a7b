// Host names as the test gives them: one name for all three, or each its own.
#pragma once

#include <string>

#include "platform/HostNames.h"

namespace kavro::test {

class FakeHostNames final : public platform::HostNameSource {
  public:
    explicit FakeHostNames(const std::string& name) : FakeHostNames(name, name, name) {}
    FakeHostNames(std::string local, std::string computer, std::string host)
        : local_(std::move(local)), computer_(std::move(computer)), host_(std::move(host)) {}
    std::string localHostName() const override { return local_; }
    std::string computerName() const override { return computer_; }
    std::string hostName() const override { return host_; }

  private:
    std::string local_, computer_, host_;
};

}  // namespace kavro::test
