// The programs a Wayland desktop test runs beside kavro: a person's tools
// (wl-copy, wl-paste, xclip) with a given environment, a wait for what one of
// them prints, and the pid a kavro process reports once it holds its lock.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "base/ProcessRunner.h"
#include "support/ChildProcess.h"

namespace kavro::test {

// `arguments` run with exactly `environment` and PATH, within 10 s.
inline ProcessResult runWith(const std::vector<std::string>& environment,
                             const std::vector<std::string>& arguments, const std::string& input = {}) {
    ProcessOptions options;
    options.timeoutSeconds = 10;
    options.standardInput = input;
    std::vector<std::string> full = environment;
    full.push_back("PATH=/usr/bin:/bin");
    options.environment = full;
    return runProcess(arguments, options);
}

// Runs `run` every 200 ms until it succeeds printing `expected`.
inline bool waitForOutput(const std::function<ProcessResult()>& run, const std::string& expected,
                          double seconds) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    while (std::chrono::steady_clock::now() < deadline) {
        const auto result = run();
        if (result.succeeded() && result.standardOutput == expected) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
    return false;
}

// The pid in kavro's "primary UI lock acquired" line; -1 when it does not come in time.
inline pid_t kavroPID(ChildProcess& process, double seconds) {
    auto line = process.waitFor("primary UI lock acquired pid=", seconds);
    if (!line) return -1;
    std::smatch match;
    std::regex_search(line->text, match, std::regex("pid=([0-9]+)"));
    return match.empty() ? -1 : std::stoi(match[1]);
}

}  // namespace kavro::test
