// The user-interface supervisor as a real process (in a network namespace of
// its own, so that the desktop application it starts reaches no real
// network): it starts the headless desktop application, starts it again
// within its back-off after it was killed, and ends with 0 once a power-off
// is recorded for this boot.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <regex>
#include <thread>

#include "base/FileSystem.h"
#include "base/Text.h"
#include "startup/ProcessRole.h"
#include "startup/StartupMarkers.h"
#include "support/TemporaryDirectory.h"
#include "support/net/NetworkNamespace.h"

namespace kavro::test {
namespace {

const std::string kavroPath = KAVRO_EXECUTABLE;
constexpr double stepSeconds = 30;

std::optional<int> startedPID(const ChildProcess::Line& line) {
    std::smatch match;
    if (!std::regex_search(line.text, match, std::regex("UI started pid=([0-9]+)"))) return std::nullopt;
    return std::stoi(match[1]);
}

TEST(UISupervisorProcessTest, RelaunchesAKilledDesktopAndEndsOnAPowerOff) {
    std::string reason;
    auto links = NetworkNamespacePair::create(reason);
    if (!links) GTEST_SKIP() << reason;
    TemporaryDirectory folder;
    const std::string home = folder.file("home");
    const std::string startup = home + "/.local/share/Kavro/Startup";
    createDirectories(startup, 0700);
    ASSERT_FALSE(writeFileAtomically(startup + "/boot-config.json",
                                     "{\"appVersion\": \"20260825.5\", \"bundlePath\": \"" +
                                         appBundlePathForExecutable(kavroPath) +
                                         "\", \"enabled\": true, \"gid\": 0, \"homeDirectory\": \"" + home +
                                         "\", \"uid\": 0, \"updatedAt\": 0, \"username\": \"root\"}\n"));

    auto supervisor =
        links->spawn(links->peerName(), {"env", "HOME=" + home, "KAVRO_HEADLESS=1", "DISPLAY=:97",
                                         "KAVRO_DIAGNOSTIC_MODE=1", kavroPath, "--ui-supervisor"});
    ASSERT_TRUE(supervisor->started());
    ASSERT_TRUE(supervisor->waitFor("agent start pid=", stepSeconds)) << supervisor->transcript();
    const auto first = supervisor->waitFor("UI started pid=", stepSeconds);
    ASSERT_TRUE(first) << supervisor->transcript();
    const auto firstPID = startedPID(*first);
    ASSERT_TRUE(firstPID);
    // The launched instance is the supervised desktop application.
    ASSERT_TRUE(supervisor->waitFor(
        "instance marker written pid=" + std::to_string(*firstPID) + " supervised=1", stepSeconds))
        << supervisor->transcript();
    EXPECT_TRUE(supervisor->waitFor(
        "state reason=timer running=1 pid=" + std::to_string(*firstPID) + " manual_owner=0 suppressed=0",
        stepSeconds))
        << supervisor->transcript();

    const size_t beforeKill = supervisor->lines().size();
    ASSERT_EQ(::kill(*firstPID, SIGKILL), 0);
    const auto killedAt = std::chrono::steady_clock::now();
    // The desktop that takes over writes its marker. On a slow machine it can be one the supervisor
    // started while the first was still starting (its 3 s hold ran out), so it is found by its marker.
    std::optional<int> secondPID;
    const std::regex marker("instance marker written pid=([0-9]+) supervised=1");
    for (const auto deadline = killedAt + std::chrono::duration<double>(stepSeconds);
         !secondPID && std::chrono::steady_clock::now() < deadline;) {
        const auto lines = supervisor->lines();
        for (size_t i = beforeKill; i < lines.size() && !secondPID; ++i) {
            std::smatch match;
            if (std::regex_search(lines[i].text, match, marker) && std::stoi(match[1]) != *firstPID) {
                secondPID = std::stoi(match[1]);
            }
        }
        if (!secondPID) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    ASSERT_TRUE(secondPID) << supervisor->transcript();
    // The desktop that took over was launched either after the kill (a relaunch: it comes after the
    // 3 s hold of a started launch, not after one of the long back-offs of 10 s and 30 s; the exact
    // timing is the virtual-time table's, this bound leaves room for a loaded machine) or, on a slow
    // machine, before it, while the first was still starting: then there is no relaunch to time.
    const auto launch =
        supervisor->waitFor("UI started pid=" + std::to_string(*secondPID) + " ", stepSeconds);
    ASSERT_TRUE(launch) << supervisor->transcript();
    if (launch->time >= killedAt) {
        EXPECT_LT(std::chrono::duration<double>(launch->time - killedAt).count(), 10.0);
    }

    {
        ScopedEnvironment user("HOME", home.c_str());
        writeSystemTerminationMarker("test power-off");
    }
    EXPECT_TRUE(supervisor->waitFor(
        "system termination marker observed reason=timer action=exit-success-no-ui-relaunch", stepSeconds))
        << supervisor->transcript();
    // Every desktop it started is ended, not only the one that took over: on a slow machine a launch
    // made while another was still starting can still be alive, and it holds the supervisor's output
    // open, so the transcript would never end. They are known by this test's own home.
    bool endedTheSecond = false;
    for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
        const std::string name = entry.path().filename().string();
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;
        const std::string environment = readFile(entry.path().string() + "/environ").value_or("");
        if (contains(readFile(entry.path().string() + "/cmdline").value_or(""), "--supervised-ui") &&
            contains(environment, std::string("HOME=") + home + '\0')) {
            ::kill(std::stoi(name), SIGTERM);
            endedTheSecond = endedTheSecond || std::stoi(name) == *secondPID;
        }
    }
    EXPECT_TRUE(endedTheSecond);
    EXPECT_EQ(supervisor->finish(20), 0);
}

}  // namespace
}  // namespace kavro::test
