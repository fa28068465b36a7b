// The USB monitor on virtual time against a fake sysfs tree: the tick's
// attachment generations, route repair and recovery ladder, and the client
// operations. The tools (route repair, network refresh) are stand-ins that
// record their calls; the device listing is the real sysfs reader, and the
// re-enumeration the real one wrapped so that the tree can answer it.
#include <gtest/gtest.h>
#include <unistd.h>

#include <functional>
#include <limits>

#include "base/Paths.h"
#include "base/Text.h"
#include "platform/linux/system/SysfsUSBDevices.h"
#include "support/ManualExecutor.h"
#include "support/TemporaryDirectory.h"
#include "support/fakes/FakeUSBSysfs.h"
#include "usb_service/root/KAVROUSBMonitor.h"
#include "usb_service/status/StatusDocuments.h"

namespace kavro::test {
namespace {

constexpr const char* vendor = "067b";
constexpr const char* product = "27a5";

class KAVROUSBMonitorTest : public ::testing::Test {
  protected:
    // Also a fresh monitor (and records) inside a test that tries several pictures.
    void SetUp() override {
        Paths::setSystemRoot(root.path());
        resets.clear();
        repairs.clear();
        refreshes.clear();
        exits.clear();
        lines.clear();
        consumed = 0;
        USBMonitorDependencies dependencies;
        dependencies.queue = queue;
        dependencies.listDevices = [] {
            return platform::SysfsUSBDeviceRegistry().devicesMatching(KAVROUSBMonitor::vendorID,
                                                                      KAVROUSBMonitor::productID);
        };
        dependencies.reenumerate = [this](uint32_t location, const std::string& serial) {
            resets.push_back(location);
            if (!resetSucceeds) {
                return std::optional<platform::USBRecoveryError>(
                    platform::USBRecoveryError{platform::usbRecoveryErrorDomain, 5, "capture refused"});
            }
            if (onReset) onReset();
            return std::optional<platform::USBRecoveryError>();
        };
        dependencies.repairRoute = [this](const std::vector<std::string>& names, const std::string& reason) {
            repairs.push_back(join(names, ",") + " | " + reason);
            if (routeResults.empty()) return RouteRepairResult{true, "kavro route verified name=" + names[0]};
            RouteRepairResult result = routeResults.front();
            routeResults.erase(routeResults.begin());
            return result;
        };
        dependencies.networkRefresh = [this](const std::vector<std::string>& interfaces) {
            refreshes.push_back(join(interfaces, ","));
            return refreshResult;
        };
        dependencies.keepAliveMarkerExists = [this] { return marker; };
        dependencies.setKeepAliveMarker = [this](bool enabled) {
            if (markerFails) return KeepAliveMarkerResult{false, "keepalive marker is a symbolic link"};
            marker = enabled;
            return KeepAliveMarkerResult{true, enabled ? "marker written" : "marker removed"};
        };
        dependencies.exitProcess = [this](int status) {
            exits.push_back({queue->clock().uptime() - start, status});
        };
        dependencies.log = [this](const std::string& level, const std::string& tag,
                                  const std::string& message) {
            lines.push_back(level + " [" + tag + "] " + message);
        };
        dependencies.identity = RootProcessIdentity{812, 0, euid};
        monitor = KAVROUSBMonitor::create(std::move(dependencies));
        start = queue->clock().uptime();
    }
    void TearDown() override { Paths::setSystemRoot(""); }

    // Starts the timer (first tick at once) and runs the ticks up to `seconds` after start.
    void runUntil(double seconds) { queue->advance(start + seconds - queue->clock().uptime()); }
    void startMonitor() {
        monitor->start();
        queue->runPending();
    }
    // The lines logged since the last call that contain the fragment.
    std::vector<std::string> take(const std::string& fragment = "") {
        std::vector<std::string> found;
        for (size_t i = consumed; i < lines.size(); ++i) {
            if (contains(lines[i], fragment)) found.push_back(lines[i]);
        }
        consumed = lines.size();
        return found;
    }
    bool logged(const std::string& fragment) const {
        for (const auto& line : lines) {
            if (contains(line, fragment)) return true;
        }
        return false;
    }
    int count(const std::string& fragment) const {
        int n = 0;
        for (const auto& line : lines) n += contains(line, fragment) ? 1 : 0;
        return n;
    }

    TemporaryDirectory root;
    FakeUSBSysfs sysfs{root.path()};
    std::shared_ptr<ManualExecutor> queue = std::make_shared<ManualExecutor>();
    std::shared_ptr<KAVROUSBMonitor> monitor;
    double start = 0;
    uint32_t euid = 0;
    bool marker = true;
    bool markerFails = false;
    bool resetSucceeds = true;
    std::function<void()> onReset;
    std::vector<uint32_t> resets;
    std::vector<std::string> repairs;
    std::vector<RouteRepairResult> routeResults;
    std::vector<std::string> refreshes;
    platform::NetworkRefreshResult refreshResult{true, 0, ""};
    std::vector<std::pair<double, int>> exits;
    std::vector<std::string> lines;
    size_t consumed = 0;
};

TEST_F(KAVROUSBMonitorTest, CablePluggedWithItsInterfaceIsReadyAndRoutedInTheFirstTick) {
    sysfs.addDevice("1-2", vendor, product, {"usb0"}, "SER1");
    startMonitor();
    EXPECT_EQ(take(),
              (std::vector<std::string>{
                  "INFO [USB][STATUS] count=1 bsd=usb0 source=descendant netnodes=2 gen=0",
                  "WARN [USB][ATTACH] attached generation=1 reason=initial-present preserve_campaign=0 "
                  "refresh_attempts=0 reset_attempts=0 action=wait-natural-enumeration",
                  "INFO [USB][ATTACH] ready generation=1 bsd=usb0",
                  "INFO [USB][NETWORK] automatic route ready generation=1 attempt=1 detail=kavro route "
                  "verified name=usb0",
              }));
    EXPECT_EQ(repairs,
              (std::vector<std::string>{"usb0 | automatic attachment generation 1 route attempt 1/3"}));
    EXPECT_EQ(monitor->kavroRouteRepairGeneration(), 1);
    // Nothing changes: no more lines, no second repair.
    runUntil(30);
    EXPECT_EQ(
        take(),
        (std::vector<std::string>{"INFO [USB][STATUS] count=1 bsd=usb0 source=descendant netnodes=2 gen=1"}));
    EXPECT_EQ(repairs.size(), 1u);
    EXPECT_TRUE(refreshes.empty());
    EXPECT_TRUE(resets.empty());
}

TEST_F(KAVROUSBMonitorTest, FailedRouteRepairsAreRetriedAfterGrowingPausesThreeTimesAtMost) {
    const RouteRepairResult failed{false, "unable to configure active 10.* IPv4 on usb0"};
    struct Case {
        std::vector<RouteRepairResult> results;
        std::vector<double> attemptTimes;
        bool ready;
    };
    const Case cases[] = {
        // Missing address repaired at the second attempt (0.75 s later: the tick at 1 s).
        {{failed, {true, "kavro route repaired name=usb0"}}, {0, 1}, true},
        // Three failures: 0 s, the first tick 0.75 s later, the first 1.5 s after that; then never again.
        {{failed, failed, failed}, {0, 1, 3}, false},
    };
    for (const auto& c : cases) {
        SetUp();
        sysfs.addDevice("1-2", vendor, product, {"usb0"});
        routeResults = c.results;
        std::vector<double> times;
        size_t seen = 0;
        startMonitor();
        for (int second = 0; second <= 20; ++second) {
            runUntil(second);
            if (repairs.size() > seen) {
                times.push_back(second);
                seen = repairs.size();
            }
        }
        EXPECT_EQ(times, c.attemptTimes);
        EXPECT_EQ(monitor->kavroRouteRepairGeneration() == 1, c.ready);
        if (!c.ready) {
            EXPECT_TRUE(logged("automatic route retry generation=1 attempt=1/3 next_uptime=" +
                               formatFixed(start + 0.75, 2) + " detail=unable to configure"));
            EXPECT_TRUE(logged("automatic route retry generation=1 attempt=3/3"));
            EXPECT_EQ(monitor->lastResult(), failed.message);
        }
        sysfs.removeDevice("1-2");
    }
}

TEST_F(KAVROUSBMonitorTest, MissingInterfaceClimbsTheLadderToStuck) {
    sysfs.addDevice("1-2", vendor, product, {}, "SER1");
    // The re-enumeration makes the device leave now and come back a second later, still without an interface.
    onReset = [this] {
        sysfs.removeDevice("1-2");
        queue->postAfter(1.5, [this] { sysfs.addDevice("1-2", vendor, product, {}, "SER1"); });
    };
    startMonitor();
    runUntil(1);
    EXPECT_TRUE(refreshes.empty());
    runUntil(2);
    EXPECT_EQ(refreshes.size(), 1u);
    EXPECT_EQ(monitor->lastResult(),
              "network refresh completed status=0 reason=attachment generation 1 attempt 1/1 output=-");
    runUntil(4);
    EXPECT_TRUE(resets.empty());
    runUntil(5);  // 4.5 s after the attach and 2 s after the refresh
    ASSERT_EQ(resets, (std::vector<uint32_t>{0x01200000}));
    EXPECT_TRUE(
        logged("WARN [USB][RECOVERY] USB re-enumeration start reason=automatic attachment generation 1 "
               "attempt 1/1 generation=1 location=0x01200000 serial=SER1"));
    EXPECT_TRUE(
        logged("INFO [USB][RECOVERY] post-reset observation generation=1 wait_s=8 "
               "action=no-further-reset"));
    runUntil(6);
    EXPECT_TRUE(
        logged("WARN [USB][ATTACH] detached previous_generation=1 self_reset=1 action=rearm-next-attach"));
    runUntil(7);
    EXPECT_TRUE(
        logged("attached generation=2 reason=self-reset-reattach preserve_campaign=1 refresh_attempts=1 "
               "reset_attempts=1"));
    // The observation window runs 8 s from the re-attach; no second refresh or reset meanwhile.
    runUntil(14);
    EXPECT_EQ(monitor->stuckGeneration(), -1);
    runUntil(15);
    EXPECT_EQ(monitor->stuckGeneration(), 2);
    EXPECT_EQ(resets.size(), 1u);
    EXPECT_EQ(take("USB_NETWORK_STUCK"),
              (std::vector<std::string>{
                  "WARN [USB][RECOVERY] state=USB_NETWORK_STUCK generation=2 refresh=1 reset=1 "
                  "detail=interface not "
                  "published after reset observation action=wait-physical-replug-or-manual-refresh"}));
    EXPECT_EQ(monitor->lastResult(), "USB_NETWORK_STUCK generation=2 usb=1 bsd=-");
    // The stuck line again once a minute, nothing else.
    runUntil(74);
    EXPECT_TRUE(take("USB_NETWORK_STUCK").empty());
    runUntil(75);
    EXPECT_EQ(take("USB_NETWORK_STUCK").size(), 1u);
    EXPECT_EQ(resets.size(), 1u);

    // The interface appearing at last makes the generation ready and un-sticks it.
    sysfs.addInterface("1-2", "usb0");
    runUntil(76);
    EXPECT_EQ(monitor->stuckGeneration(), -1);
    EXPECT_EQ(monitor->healthyGeneration(), 2);
    EXPECT_EQ(repairs.size(), 1u);
}

TEST_F(KAVROUSBMonitorTest, AFailedReEnumerationIsStuckAtOnce) {
    resetSucceeds = false;
    sysfs.addDevice("1-2", vendor, product);
    startMonitor();
    runUntil(5);
    EXPECT_EQ(monitor->stuckGeneration(), 1);
    EXPECT_TRUE(
        logged("ERROR [USB][RECOVERY] USB re-enumeration failed reason=automatic attachment generation 1 "
               "attempt 1/1 generation=1 error=capture refused"));
    EXPECT_TRUE(
        logged("state=USB_NETWORK_STUCK generation=1 refresh=1 reset=1 detail=USB re-enumeration failed"));
}

TEST_F(KAVROUSBMonitorTest, DetachMidLadderStartsTheCampaignAfreshOnTheNextPlug) {
    sysfs.addDevice("1-2", vendor, product);
    startMonitor();
    runUntil(2);
    EXPECT_EQ(monitor->automaticNetworkRefreshAttempts(), 1);
    sysfs.removeDevice("1-2");
    runUntil(3);
    EXPECT_TRUE(
        logged("WARN [USB][ATTACH] detached previous_generation=1 self_reset=0 action=rearm-next-attach"));
    EXPECT_EQ(monitor->lastResult(), "target physically detached");
    EXPECT_EQ(refreshes.size(), 2u);  // the second for the empty inventory
    EXPECT_EQ(monitor->automaticNetworkRefreshAttempts(), 0);
    sysfs.addDevice("1-2", vendor, product);
    runUntil(4);
    EXPECT_TRUE(
        logged("attached generation=2 reason=physical-attach preserve_campaign=0 refresh_attempts=0 "
               "reset_attempts=0"));
    const size_t before = refreshes.size();
    runUntil(5);
    EXPECT_EQ(refreshes.size(), before);
    runUntil(6);  // 2 s after the new attach
    EXPECT_EQ(refreshes.size(), before + 1);
    EXPECT_TRUE(resets.empty());
}

TEST_F(KAVROUSBMonitorTest, TwoBridgesAreAmbiguousAndLeftAlone) {
    sysfs.addDevice("1-2", vendor, product);
    sysfs.addDevice("1-3", vendor, product, {"usb1"});
    startMonitor();
    runUntil(30);
    EXPECT_TRUE(logged("INFO [USB][STATUS] count=2 bsd=- source=none netnodes=1 gen=0"));
    EXPECT_TRUE(repairs.empty());
    EXPECT_TRUE(refreshes.empty());
    EXPECT_TRUE(resets.empty());
    // The first device decides presence: a generation begins, its interface is missing, nothing is tried.
    EXPECT_EQ(monitor->attachmentGeneration(), 1);
    EXPECT_EQ(monitor->healthyGeneration(), -1);
}

TEST_F(KAVROUSBMonitorTest, NoDeviceAtStartRefreshesTheNetworkThreeTimes) {
    startMonitor();
    std::vector<int> times;
    for (int second = 0; second <= 40; ++second) {
        const size_t before = refreshes.size();
        runUntil(second);
        if (refreshes.size() > before) times.push_back(second);
    }
    EXPECT_EQ(times, (std::vector<int>{2, 7, 15}));
    EXPECT_TRUE(logged("network refresh start reason=boot inventory empty attempt 3/3"));
}

TEST_F(KAVROUSBMonitorTest, RefreshOutcomesAreReportedAsTheyAre) {
    struct Case {
        platform::NetworkRefreshResult result;
        bool ok;
        std::string message;
    };
    const Case cases[] = {
        {{true, 0, "reloaded\nall"}, true, "network refresh completed status=0 reason=r output=reloaded all"},
        {{true, 4, ""}, false, "network refresh completed status=4 reason=r output=-"},
        {{false, -1, "No such file or directory"},
         false,
         "network refresh failed reason=r error=No such file or directory"},
    };
    for (const auto& c : cases) {
        refreshResult = c.result;
        EXPECT_EQ(monitor->runNetworkRefresh("r"), (USBRequestResult{c.ok, c.message}));
    }
}

TEST_F(KAVROUSBMonitorTest, IdleExitWithoutTheMarkerAndSaturatedIdleTimeAfterAGoodbye) {
    marker = false;
    startMonitor();
    runUntil(20);
    EXPECT_TRUE(exits.empty());
    runUntil(21);
    ASSERT_EQ(exits.size(), 1u);
    EXPECT_EQ(exits[0].second, 0);
    EXPECT_TRUE(logged("INFO [SERVER] on-demand idle exit idle_s=21"));

    // A goodbye while the marker exists keeps the service; the marker's removal ends it at the next
    // tick, with the whole idle time that a goodbye leaves (far beyond 64 bits) written saturated.
    SetUp();
    marker = true;
    startMonitor();
    monitor->clientConnected();
    monitor->clientWillDisconnect();
    runUntil(5);
    EXPECT_TRUE(exits.empty());
    marker = false;
    runUntil(6);
    ASSERT_EQ(exits.size(), 1u);
    EXPECT_TRUE(logged("on-demand idle exit idle_s=" + std::to_string(std::numeric_limits<int64_t>::max())));
    EXPECT_EQ(saturatingWholeSeconds(-std::numeric_limits<double>::max()),
              std::numeric_limits<int64_t>::min());
    EXPECT_EQ(saturatingWholeSeconds(12.9), 12);
}

TEST_F(KAVROUSBMonitorTest, GoodbyeEndsTheServiceOnlyWhenNoOtherClientRemains) {
    marker = false;
    startMonitor();
    monitor->clientConnected();
    monitor->clientConnected();
    monitor->clientWillDisconnect();
    runUntil(2);
    EXPECT_TRUE(exits.empty());
    EXPECT_TRUE(logged("INFO [SERVER] UI disconnected; clients_remaining=1 action=keep-running"));
    monitor->clientWillDisconnect();
    EXPECT_TRUE(logged("INFO [SERVER] UI disconnected and persistent mode is off; exit"));
    runUntil(2.4);
    EXPECT_TRUE(exits.empty());
    runUntil(2.6);
    ASSERT_EQ(exits.size(), 1u);

    // The other client leaves without a goodbye of its own: the goodbye's exit follows then.
    SetUp();
    marker = false;
    startMonitor();
    monitor->clientConnected();
    monitor->clientConnected();
    monitor->clientWillDisconnect();
    runUntil(1);
    EXPECT_TRUE(exits.empty());
    monitor->clientDisconnected();
    runUntil(1.6);
    EXPECT_EQ(exits.size(), 1u);

    // A client arriving within the half second keeps it; the marker keeps it too.
    SetUp();
    marker = false;
    startMonitor();
    monitor->clientConnected();
    monitor->clientWillDisconnect();
    monitor->clientConnected();
    runUntil(1);
    EXPECT_TRUE(exits.empty());
    marker = true;
    monitor->clientWillDisconnect();
    runUntil(10);
    EXPECT_TRUE(exits.empty());
}

TEST_F(KAVROUSBMonitorTest, StatusDocumentDescribesTheServiceAndTheFirstBridge) {
    sysfs.addDevice("1-2", vendor, product, {"usb0"});
    startMonitor();
    const auto status = decodeKAVROUSBServerStatus(monitor->statusJSON());
    ASSERT_TRUE(status);
    EXPECT_TRUE(status->running);
    EXPECT_EQ(status->version, "20260825.5");
    EXPECT_EQ(status->pid, 812);
    EXPECT_EQ(status->euid, 0u);
    EXPECT_TRUE(status->launchAtLoginEnabled);
    EXPECT_TRUE(status->usbPresent);
    EXPECT_TRUE(status->interfacePresent);
    EXPECT_EQ(status->bsdNames, (std::vector<std::string>{"usb0"}));
    EXPECT_EQ(status->lastResult, "kavro route verified name=usb0");
    EXPECT_NEAR(status->updatedAt, 1787616000.0 + (queue->clock().uptime() - 1000.0), 1e-3);
    EXPECT_EQ(status->summaryLine(), "RUN v20260825.5 PID:812 ROOT RNDIS READY");
}

TEST_F(KAVROUSBMonitorTest, LaunchPolicyWritesOrRemovesTheMarker) {
    marker = false;
    EXPECT_EQ(monitor->setLaunchPolicy(true), (USBRequestResult{true, "launch policy updated enabled=1"}));
    EXPECT_TRUE(marker);
    EXPECT_EQ(monitor->setLaunchPolicy(true), (USBRequestResult{true, "launch policy updated enabled=1"}));
    EXPECT_EQ(count("INFO [SERVER][POLICY] launch policy updated enabled=1 marker written"), 2);
    markerFails = true;
    EXPECT_EQ(monitor->setLaunchPolicy(false),
              (USBRequestResult{false, "launch policy failed: keepalive marker is a symbolic link"}));
    EXPECT_TRUE(logged("ERROR [SERVER][POLICY] launch policy failed: keepalive marker is a symbolic link"));
}

TEST_F(KAVROUSBMonitorTest, ForcedRefreshesKeepTheirCooldownAndReportFailuresAsFailures) {
    // No device, then two: refused without any tool.
    EXPECT_EQ(monitor->handleUIRequest("manual"), (USBRequestResult{false, "target absent"}));
    queue->advance(3);
    EXPECT_EQ(monitor->handleUIRequest("manual"), (USBRequestResult{false, "USB refresh cooldown 2s"}));
    queue->advance(2);
    sysfs.addDevice("1-2", vendor, product, {"usb0"});
    sysfs.addDevice("1-3", vendor, product);
    EXPECT_EQ(monitor->handleUIRequest("manual"), (USBRequestResult{false, "target ambiguous count=2"}));
    sysfs.removeDevice("1-3");

    // The interface exists and its route is repaired: done.
    queue->advance(5);
    routeResults = {{true, "kavro route repaired name=usb0"}};
    EXPECT_EQ(monitor->handleUIRequest("manual"), (USBRequestResult{true, "kavro route repaired name=usb0"}));

    // The interface exists but its route cannot be set: the refresh runs on it, nothing is
    // re-enumerated, and the request fails (it used to answer "interface already present").
    queue->advance(5);
    routeResults = {{false, "unable to configure active 10.* IPv4 on usb0"}};
    const auto failed = monitor->handleUIRequest("manual");
    EXPECT_FALSE(failed.ok);
    EXPECT_EQ(
        failed.message,
        "route repair failed: unable to configure active 10.* IPv4 on usb0; interface already present usb0");
    EXPECT_EQ(refreshes.back(), "usb0");
    EXPECT_TRUE(resets.empty());

    // No interface: route repair, refresh, re-enumeration; a failed re-enumeration after a
    // successful refresh is a failure (it used to be answered ok).
    sysfs.removeInterfaces("1-2");
    queue->advance(5);
    routeResults = {{false, "no BSD interface to repair"}};
    resetSucceeds = false;
    const auto unavailable = monitor->handleUIRequest("manual");
    EXPECT_EQ(unavailable, (USBRequestResult{false,
                                             "network refresh completed; USB capture unavailable: USB "
                                             "re-enumeration failed reason=manual generation=0 error=capture "
                                             "refused"}));
    EXPECT_EQ(monitor->lastResult(), unavailable.message);
    EXPECT_EQ(resets.size(), 1u);

    // ...and a successful one is answered with its own message.
    queue->advance(5);
    routeResults = {{false, "no BSD interface to repair"}};
    resetSucceeds = true;
    EXPECT_EQ(monitor->handleUIRequest("manual"),
              (USBRequestResult{true, "USB re-enumeration requested reason=manual generation=0"}));
}

TEST_F(KAVROUSBMonitorTest, ForcedRefreshUnsticksAndRestartsTheCampaign) {
    resetSucceeds = false;
    sysfs.addDevice("1-2", vendor, product);
    startMonitor();
    runUntil(5);
    ASSERT_EQ(monitor->stuckGeneration(), 1);
    resetSucceeds = true;
    routeResults = {{false, "no BSD interface to repair"}};
    const auto result = monitor->handleUIRequest("tray");
    EXPECT_TRUE(result.ok) << result.message;
    EXPECT_EQ(monitor->stuckGeneration(), -1);
    EXPECT_EQ(repairs.back(), " | tray");
    EXPECT_EQ(resets.size(), 2u);
    // The automatic campaign starts again: its refresh at the next tick, its reset 4 s after the request's.
    const size_t refreshesBefore = refreshes.size();
    runUntil(6);
    EXPECT_EQ(refreshes.size(), refreshesBefore + 1);
    runUntil(8);
    EXPECT_EQ(resets.size(), 2u);
    runUntil(9);
    EXPECT_EQ(resets.size(), 3u);
}

TEST_F(KAVROUSBMonitorTest, BackupReportsBeginAGenerationAndRefreshOncePerCampaign) {
    EXPECT_EQ(monitor->handleUIRequest("UI observed attach"), (USBRequestResult{false, "target absent"}));
    sysfs.addDevice("1-2", vendor, product, {"usb0"});
    EXPECT_EQ(monitor->handleUIRequest("UI observed attach"),
              (USBRequestResult{true, "interface already present usb0"}));
    sysfs.removeInterfaces("1-2");
    const auto first = monitor->handleUIRequest("UI observed attach");
    EXPECT_TRUE(first.ok);
    EXPECT_EQ(monitor->attachmentGeneration(), 1);
    EXPECT_TRUE(logged("attached generation=1 reason=UI-backup-observed-attach"));
    EXPECT_EQ(first.message,
              "network refresh completed status=0 reason=backup: UI observed attach generation 1 attempt 1/1 "
              "output=-");
    EXPECT_EQ(monitor->handleUIRequest("UI observed attach"),
              (USBRequestResult{false, "attachment generation 1 root recovery already active"}));
    EXPECT_EQ(refreshes.size(), 1u);
}

TEST_F(KAVROUSBMonitorTest, WithoutRootNothingIsReEnumerated) {
    euid = 1000;
    SetUp();
    sysfs.addDevice("1-2", vendor, product);
    EXPECT_EQ(monitor->handleUIRequest("manual"), (USBRequestResult{false, "rejected: server is not root"}));
    EXPECT_EQ(monitor->reenumerateDevice(
                  platform::SysfsUSBDeviceRegistry().devicesMatching(0x067B, 0x27A5).front(), "x"),
              (USBRequestResult{false, "rejected: server is not root"}));
    EXPECT_TRUE(resets.empty());
}

}  // namespace
}  // namespace kavro::test
