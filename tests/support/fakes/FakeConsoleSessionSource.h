// The session at the console as the test sets it (nobody unless told), and how
// often it was asked for.
#pragma once

#include <atomic>
#include <optional>

#include "platform/UserAccounts.h"

namespace kavro::test {

class FakeConsoleSessionSource final : public platform::ConsoleSessionSource {
  public:
    std::optional<platform::ConsoleSession> activeSession() const override {
        ++looks;
        return session;
    }

    std::optional<platform::ConsoleSession> session;
    mutable std::atomic<int> looks{0};
};

}  // namespace kavro::test
