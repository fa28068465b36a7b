#include "platform/UserAccounts.h"

#include <mutex>

#include "platform/linux/LinuxUserAccounts.h"

namespace kavro::platform {

namespace {
std::mutex mutex;
std::shared_ptr<const UserAccounts> accountsOverride;
std::shared_ptr<const ConsoleSessionSource> consoleOverride;
}  // namespace

const UserAccounts& userAccounts() {
    static const PasswdUserAccounts system;
    std::lock_guard lock(mutex);
    return accountsOverride ? *accountsOverride : system;
}

void setUserAccounts(std::shared_ptr<const UserAccounts> accounts) {
    std::lock_guard lock(mutex);
    accountsOverride = std::move(accounts);
}

const ConsoleSessionSource& consoleSessionSource() {
    static const LogindConsoleSessionSource system;
    std::lock_guard lock(mutex);
    return consoleOverride ? *consoleOverride : system;
}

void setConsoleSessionSource(std::shared_ptr<const ConsoleSessionSource> source) {
    std::lock_guard lock(mutex);
    consoleOverride = std::move(source);
}

}  // namespace kavro::platform
