#include "platform/linux/system/LinuxNetworkRefresher.h"

#include <unistd.h>

#include <cstring>

#include "base/FileSystem.h"
#include "base/Paths.h"
#include "base/ProcessRunner.h"
#include "base/Text.h"

namespace kavro::platform {

namespace {

constexpr double toolTimeoutSeconds = 20.0;

void appendOutput(std::string& into, const std::string& more) {
    if (more.empty()) return;
    if (!into.empty()) into += "; ";
    into += more;
}

}  // namespace

LinuxNetworkRefresher::LinuxNetworkRefresher(std::shared_ptr<LinkRoutes> links,
                                             std::vector<std::string> toolFolders)
    : links_(std::move(links)), toolFolders_(std::move(toolFolders)) {}

std::string LinuxNetworkRefresher::tool(const std::string& name) const {
    for (const auto& folder : toolFolders_) {
        const std::string path = joinPath(Paths::system(folder), name);
        if (::access(path.c_str(), X_OK) == 0) return path;
    }
    return "";
}

NetworkRefreshResult LinuxNetworkRefresher::run(const std::vector<std::string>& arguments) const {
    ProcessOptions options;
    options.timeoutSeconds = toolTimeoutSeconds;
    options.maxOutputBytes = 64 * 1024;
    const ProcessResult result = runProcess(arguments, options);
    if (!result.launched) return NetworkRefreshResult{false, -1, std::strerror(result.spawnError)};
    std::string output = trimmed(result.standardOutput);
    appendOutput(output, trimmed(result.standardError));
    if (result.timedOut) return NetworkRefreshResult{true, -1, trimmed("timed out " + output)};
    return NetworkRefreshResult{true, result.exitStatus, sanitizedUTF8(output)};
}

NetworkRefreshResult LinuxNetworkRefresher::runEach(const std::string& program,
                                                    const std::vector<std::string>& prefix,
                                                    const std::vector<std::string>& interfaces) const {
    NetworkRefreshResult combined{true, 0, ""};
    for (const auto& interface : interfaces) {
        std::vector<std::string> arguments{program};
        arguments.insert(arguments.end(), prefix.begin(), prefix.end());
        arguments.push_back(interface);
        const NetworkRefreshResult one = run(arguments);
        appendOutput(combined.output, one.output);
        if (!one.launched) combined.launched = false;
        if (combined.status == 0) combined.status = one.status;
    }
    return combined;
}

NetworkRefreshResult LinuxNetworkRefresher::refresh(const std::vector<std::string>& requested) {
    std::vector<std::string> interfaces;
    for (const auto& name : requested) {
        if (isUsableInterfaceName(name)) interfaces.push_back(name);
    }

    // The manager in charge is the one that answers as running.
    if (const std::string nmcli = tool("nmcli"); !nmcli.empty()) {
        const NetworkRefreshResult state = run({nmcli, "-t", "-f", "RUNNING", "general"});
        if (state.launched && state.status == 0 && trimmed(state.output) == "running") {
            if (interfaces.empty()) return run({nmcli, "connection", "reload"});
            return runEach(nmcli, {"device", "reapply"}, interfaces);
        }
    }
    if (const std::string networkctl = tool("networkctl"); !networkctl.empty()) {
        const NetworkRefreshResult state = run({networkctl, "--no-pager", "--no-legend", "list"});
        if (state.launched && state.status == 0) {
            if (interfaces.empty()) return run({networkctl, "reload"});
            std::vector<std::string> arguments{networkctl, "reconfigure"};
            arguments.insert(arguments.end(), interfaces.begin(), interfaces.end());
            return run(arguments);
        }
    }
    if (interfaces.empty()) {
        return NetworkRefreshResult{true, 0, "no network manager running; no interface to cycle"};
    }
    NetworkRefreshResult combined{true, 0, ""};
    for (const auto& interface : interfaces) {
        const LinkToolResult cycled = links_->cycleLink(interface);
        appendOutput(combined.output, cycled.output);
        if (combined.status == 0) combined.status = cycled.status;
    }
    return combined;
}

}  // namespace kavro::platform
