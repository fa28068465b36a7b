#include "startup/ProcessRole.h"

#include <algorithm>
#include <mutex>
#include <set>

#include "base/FileSystem.h"
#include "base/Paths.h"
#include "base/Text.h"

namespace kavro {

namespace {

std::mutex argumentsMutex;
std::optional<std::vector<std::string>> storedArguments;

struct RoleOption {
    const char* option;
    ProcessRole role;
};

// Tested in this order; the first option present wins.
constexpr RoleOption roleOptions[] = {
    {bootServiceOption, ProcessRole::bootService},
    {loginWindowHelperOption, ProcessRole::loginWindowHelper},
    {loginWindowGraphicsOwnerOption, ProcessRole::loginWindowGraphicsOwner},
    {loginWindowGraphicsProbeOption, ProcessRole::loginWindowGraphicsOwner},
    {uiSupervisorOption, ProcessRole::uiSupervisor},
    {rootServerOption, ProcessRole::rootServer},
    {sessionServerOption, ProcessRole::sessionServer},
};

std::vector<std::string> commandLineFromProc() {
    auto text = readFile("/proc/self/cmdline", 1u << 20);
    if (!text || text->empty()) return {};
    if (text->back() == '\0') text->pop_back();
    return split(*text, '\0');
}

}  // namespace

std::vector<std::string_view> processRoleOptions() {
    std::vector<std::string_view> options;
    for (const RoleOption& entry : roleOptions) options.emplace_back(entry.option);
    return options;
}

std::string_view processRoleName(ProcessRole role) {
    switch (role) {
        case ProcessRole::desktopApplication:
            return "ui";
        case ProcessRole::bootService:
            return "boot-service";
        case ProcessRole::loginWindowHelper:
            return "loginwindow-helper";
        case ProcessRole::loginWindowGraphicsOwner:
            return "loginwindow-graphics-owner";
        case ProcessRole::uiSupervisor:
            return "ui-supervisor";
        case ProcessRole::rootServer:
            return "root-server";
        case ProcessRole::sessionServer:
            return "session-server";
    }
    return "ui";
}

ProcessRole processRoleForArguments(const std::vector<std::string>& arguments) {
    std::set<std::string> options;
    if (arguments.size() > 1) options.insert(arguments.begin() + 1, arguments.end());
    for (const auto& entry : roleOptions) {
        if (options.count(entry.option)) return entry.role;
    }
    return ProcessRole::desktopApplication;
}

ProcessRole currentProcessRole() {
    return processRoleForArguments(processArguments());
}

bool isLoginWindowProcessRole() {
    auto name = processRoleName(currentProcessRole());
    return name == "loginwindow-graphics-owner" || name == "loginwindow-helper";
}

bool hasSupervisedUIOption(const std::vector<std::string>& arguments) {
    return std::find(arguments.begin(), arguments.end(), supervisedUIOption) != arguments.end();
}

bool isSupervisedUILaunch() {
    return hasSupervisedUIOption(processArguments());
}

void setProcessArguments(std::vector<std::string> arguments) {
    std::lock_guard lock(argumentsMutex);
    storedArguments = std::move(arguments);
}

std::vector<std::string> processArguments() {
    {
        std::lock_guard lock(argumentsMutex);
        if (storedArguments) return *storedArguments;
    }
    return commandLineFromProc();
}

std::string ownExecutablePath() {
    std::string path = Paths::executablePath();
    if (!path.empty()) return path;
    auto arguments = processArguments();
    return arguments.empty() || arguments.front().empty() ? kavroExecutableName : arguments.front();
}

std::string appBundlePathForExecutable(const std::string& executablePath) {
    std::string folder = parentPath(standardizedPath(executablePath));
    if (lastPathComponent(folder) == "bin") return standardizedPath(parentPath(folder));
    return folder;
}

std::string executablePathForBundle(const std::string& bundlePath) {
    const std::string installed = joinPath(joinPath(bundlePath, "bin"), kavroExecutableName);
    if (pathExists(installed)) return standardizedPath(installed);
    return standardizedPath(joinPath(bundlePath, kavroExecutableName));
}

std::string ownAppBundlePath() {
    return appBundlePathForExecutable(ownExecutablePath());
}

std::string bundleIdentifierForBundle(const std::string& bundlePath) {
    auto text = readFile(joinPath(bundlePath, "share/kavro/bundle-identifier"), 4096);
    std::string identifier = text ? trimmed(*text) : "";
    return identifier.empty() ? fallbackBundleIdentifier : identifier;
}

std::string ownBundleIdentifier() {
    return bundleIdentifierForBundle(ownAppBundlePath());
}

}  // namespace kavro
