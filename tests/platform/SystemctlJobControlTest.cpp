// The service manager's verbs on systemd with a stand-in for systemctl that
// records its arguments: which manager each call reaches (the machine's, the
// caller's own, another user's through --machine), the units each verb
// names, and a call that hangs past its time limit.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "base/Text.h"
#include "platform/linux/systemd/SystemctlJobControl.h"
#include "support/TemporaryDirectory.h"

namespace kavro::test {
namespace {

using platform::ServiceDomain;
using testing::ElementsAre;

platform::ServiceJob job(const std::string& label, bool socket, bool marker) {
    platform::ServiceJob j;
    j.label = label;
    if (socket) j.socket = "kavro/x.sock";
    if (marker) {
        j.keepAlive = platform::ServiceJobKeepAlive::whileMarkerExists;
        j.keepAliveMarker = "/var/lib/kavro/shared/server.keepalive";
    }
    return j;
}

class SystemctlJobControlTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // Prints "ok" and records its arguments; "hang" as the last argument sleeps instead.
        root.write("systemctl",
                   "#!/bin/sh\necho \"$*\" >> " + root.file("calls") +
                       "\nfor last; do :; done\nif [ \"$last\" = hang.service ]; then echo waiting; "
                       "exec sleep 30; fi\necho ok\n");
        ::chmod(root.file("systemctl").c_str(), 0755);
    }
    platform::SystemctlJobControl control() {
        return platform::SystemctlJobControl({root.file("systemctl"), 1000});
    }
    std::vector<std::string> calls() {
        std::vector<std::string> out;
        for (const auto& line : split(root.read("calls"), '\n')) {
            if (!line.empty()) out.push_back(line);
        }
        root.write("calls", "");
        return out;
    }

    TemporaryDirectory root;
};

TEST_F(SystemctlJobControlTest, EachVerbReachesItsManagerWithTheJobsUnits) {
    auto c = control();
    const auto machine = ServiceDomain::machine();
    const auto own = ServiceDomain::user(1000, "ana");
    const auto other = ServiceDomain::user(4242, "tester");
    const auto usb = job("com.brenlow.kavro.usb-server", true, false);
    const auto supervisor = job("com.brenlow.kavro.uisupervisor.user", false, true);
    const auto boot = job("com.brenlow.kavro.bootservice", false, false);

    const auto loaded = c.isLoaded(usb, machine, 5);
    EXPECT_TRUE(loaded.succeeded());
    EXPECT_EQ(loaded.output, "ok");
    EXPECT_THAT(loaded.arguments, ElementsAre("is-active", "com.brenlow.kavro.usb-server.socket"));
    c.isDomainReady(other, 5);
    c.isLoaded(supervisor, other, 5);
    c.load(own, 5);
    c.enable(supervisor, own, 5);
    c.kickstart(supervisor, other, true, 5);
    c.kickstart(boot, machine, false, 5);
    c.unload(supervisor, own, 5);
    EXPECT_THAT(
        calls(),
        ElementsAre("is-active com.brenlow.kavro.usb-server.socket", "is-active user@4242.service",
                    "--user --machine=tester@.host is-active com.brenlow.kavro.uisupervisor.user.path",
                    "--user daemon-reload",
                    "--user enable com.brenlow.kavro.uisupervisor.user.path "
                    "com.brenlow.kavro.uisupervisor.user.service",
                    "--user --machine=tester@.host restart com.brenlow.kavro.uisupervisor.user.path "
                    "com.brenlow.kavro.uisupervisor.user.service",
                    "start com.brenlow.kavro.bootservice.service",
                    "--user disable --now com.brenlow.kavro.uisupervisor.user.path "
                    "com.brenlow.kavro.uisupervisor.user.service"));
    // A name that is not a login name never becomes an argument.
    const auto refused = c.load(ServiceDomain::user(4243, "-x@evil"), 5);
    EXPECT_FALSE(refused.launched);
    EXPECT_EQ(refused.launchError, "invalid user name -x@evil");
    EXPECT_TRUE(calls().empty());
}

TEST_F(SystemctlJobControlTest, ACallPastItsLimitIsEndedAndSaysSo) {
    auto c = control();
    const auto result = c.kickstart(job("hang", false, false), ServiceDomain::machine(), false, 0.5);
    EXPECT_TRUE(result.launched);
    EXPECT_TRUE(result.timedOut);
    EXPECT_FALSE(result.succeeded());
    EXPECT_EQ(result.output, "waiting");
    auto missing = platform::SystemctlJobControl({root.file("nothing"), 0});
    const auto absent = missing.load(ServiceDomain::machine(), 1);
    EXPECT_FALSE(absent.launched);
    EXPECT_THAT(absent.launchError, testing::HasSubstr("nothing"));
}

}  // namespace
}  // namespace kavro::test
