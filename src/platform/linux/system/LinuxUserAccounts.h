// The password database (getpwuid_r/getpwnam_r/getpwent) and the active
// session of seat0 as systemd-logind reports it, with the X authority of its
// display as LocalXServer.h finds it.
#pragma once

#include <sys/types.h>

#include <string>

#include "platform/UserAccounts.h"

namespace kavro::platform {

class PasswdUserAccounts final : public UserAccounts {
  public:
    std::optional<UserAccount> byID(uint32_t uid) const override;
    std::optional<UserAccount> byName(const std::string& name) const override;
    std::vector<UserAccount> all() const override;
};

// The process that leads a logind session, as logind's record of it says; 0 when unknown.
pid_t logindSessionLeader(const std::string& session);

class LogindConsoleSessionSource final : public ConsoleSessionSource {
  public:
    std::optional<ConsoleSession> activeSession() const override;
};

}  // namespace kavro::platform
