// Which account the root roles serve: the one an administrator approved when
// the machine-wide start-up jobs were installed (its uid, recorded root-owned
// in the state folder by the privileged job command), else the person at
// logind's seat0 console. The account and its home always come from the
// password database. Stateless: every call reads again; any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "base/FileSystem.h"
#include "platform/UserAccounts.h"

namespace kavro {

struct ConsoleUserLookup {
    const platform::UserAccounts* accounts = nullptr;
    const platform::ConsoleSessionSource* console = nullptr;
};

// Replaces the record with this uid (root only; the folder is made root's when missing).
std::optional<FileError> recordApprovedUser(uint32_t uid);
// The recorded uid; none without a record, or when the record or its folder is a link, another
// account's, writable by others or unreadable.
std::optional<uint32_t> approvedUserID();

// The approved account when one is recorded (none when the password database no longer knows
// it); without a record, the user of seat0's active session when that is a person's.
std::optional<platform::UserAccount> servedUserAccount(const ConsoleUserLookup& lookup);

inline constexpr const char* approvedUserFileName = "startup-user.json";
// Regular accounts start here; system and login-screen accounts sit below.
inline constexpr uint32_t lowestConsoleUserID = 1000;

}  // namespace kavro
