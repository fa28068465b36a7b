// The user database and the user at the graphical console. The Linux
// implementations read the password database and systemd-logind; tests
// install fakes with the setters.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace kavro::platform {

struct UserAccount {
    std::string name;
    uint32_t uid = 0;
    uint32_t gid = 0;
    std::string homeDirectory;

    bool operator==(const UserAccount&) const = default;
};

class UserAccounts {
  public:
    virtual ~UserAccounts() = default;
    virtual std::optional<UserAccount> byID(uint32_t uid) const = 0;
    virtual std::optional<UserAccount> byName(const std::string& name) const = 0;
    // Every entry, in database order.
    virtual std::vector<UserAccount> all() const = 0;
};

// The session in front of the machine's screen.
struct ConsoleSession {
    uint32_t uid = 0;
    // "user" for a person's desktop, "greeter" for the login screen.
    std::string sessionClass;
    // The X display of a graphical session (":0"), and the X authority file
    // it is opened with; empty when the system does not tell.
    std::string display;
    std::string xauthority;
};

class ConsoleSessionSource {
  public:
    virtual ~ConsoleSessionSource() = default;
    virtual std::optional<ConsoleSession> activeSession() const = 0;
};

}  // namespace kavro::platform
