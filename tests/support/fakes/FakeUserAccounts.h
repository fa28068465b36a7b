// A user database of the accounts the test lists, in that order; an account is
// found by its uid or its name, the first that matches.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "platform/UserAccounts.h"

namespace kavro::test {

class FakeUserAccounts final : public platform::UserAccounts {
  public:
    FakeUserAccounts() = default;
    explicit FakeUserAccounts(std::vector<platform::UserAccount> list) : accounts(std::move(list)) {}
    std::optional<platform::UserAccount> byID(uint32_t uid) const override {
        for (const auto& account : accounts) {
            if (account.uid == uid) return account;
        }
        return std::nullopt;
    }
    std::optional<platform::UserAccount> byName(const std::string& name) const override {
        for (const auto& account : accounts) {
            if (account.name == name) return account;
        }
        return std::nullopt;
    }
    std::vector<platform::UserAccount> all() const override { return accounts; }

    std::vector<platform::UserAccount> accounts;
};

}  // namespace kavro::test
