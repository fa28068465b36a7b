#include "services/startup/ServiceJobCommand.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <iostream>

#include "base/FileSystem.h"
#include "base/Paths.h"
#include "base/Text.h"
#include "platform/linux/systemd/SystemdServiceManager.h"
#include "runtime/ServedUser.h"
#include "services/startup/SystemStartupServiceManager.h"
#include "startup/ProcessRole.h"
#include "startup/ServerKeepAliveMarker.h"
#include "startup/StartupJobTable.h"

namespace kavro {

namespace {

int refuse(const std::string& why) {
    std::cerr << "kavro " << platform::privilegedServiceJobOption << ": " << why << "\n";
    return 2;
}

// pkexec names the account whose request the administrator approved; run otherwise (by root
// itself, by the package's scripts) there is no such account.
constexpr const char* approvingAccountVariable = "PKEXEC_UID";

// Whichever account asked, pkexec had an administrator approve it.
int switchKeepAliveMarker(const std::string& state) {
    if (state != "on" && state != "off") return refuse("usage: keepalive on|off");
    if (::geteuid() != 0) return refuse("must run as root");
    const KeepAliveMarkerResult result = setServerKeepAliveMarker(state == "on");
    (result.success ? std::cout : std::cerr) << result.detail << "\n";
    return result.success ? 0 : 1;
}

}  // namespace

bool isProtectedExecutable(const std::string& path) {
    if (path.empty() || path[0] != '/') return false;
    std::string current = standardizedPath(path);
    while (true) {
        struct stat entry {};
        if (::lstat(current.c_str(), &entry) != 0 || entry.st_uid != 0 || (entry.st_mode & 022) != 0)
            return false;
        if (current == "/") return true;
        current = parentPath(current);
        if (current.empty()) current = "/";
    }
}

int runServiceJobCommand(const std::vector<std::string>& arguments) {
    if (arguments.size() != 2) return refuse("usage: install|remove <label>, keepalive on|off");
    const std::string& operation = arguments[0];
    if (operation == platform::keepAliveMarkerJobOperation) return switchKeepAliveMarker(arguments[1]);
    if (operation != "install" && operation != "remove") return refuse("unknown operation " + operation);
    const auto job = findStartupJob(arguments[1]);
    if (!job || job->scope == platform::ServiceJobScope::user) return refuse("not a machine-wide job");
    if (::geteuid() != 0) return refuse("must run as root");

    platform::SystemdServiceManager::Configuration configuration;
    configuration.systemctl = "/usr/bin/systemctl";
    configuration.executable = Paths::executablePath();
    configuration.systemFolder = "/etc/systemd/system";
    configuration.allUsersFolder = "/etc/systemd/user";
    configuration.privileged = true;
    if (operation == "install") {
        // A job that runs as root runs only an executable that only root can replace.
        if (!isInsideInstallationFolders(appBundlePathForExecutable(configuration.executable)) ||
            !isProtectedExecutable(configuration.executable)) {
            return refuse("not an installed copy: " + configuration.executable);
        }
        // The root roles serve the account the administrator approved, and no other.
        if (const char* approving = std::getenv(approvingAccountVariable)) {
            const auto uid = parseUInt64(approving);
            if (!uid || *uid > UINT32_MAX) return refuse(std::string("bad ") + approvingAccountVariable);
            if (*uid != 0) {
                if (const auto failure = recordApprovedUser(static_cast<uint32_t>(*uid))) {
                    std::cerr << failure->description << "\n";
                    return 1;
                }
            }
        }
        // The folder of the keep-alive marker that the jobs wait for, root's alone.
        ensureSharedDirectory(Paths::sharedDirectory(), sharedDirectoryBits);
    }
    platform::SystemdServiceManager manager(configuration);
    const auto result =
        operation == "install" ? manager.registerService(*job) : manager.unregisterService(*job);
    if (!result.ok) {
        std::cerr << result.error << "\n";
        return 1;
    }
    return 0;
}

}  // namespace kavro
