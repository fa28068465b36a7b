// The network refresh with stand-ins for the network managers' tools (small
// scripts that record their arguments), so no real manager is ever asked.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "base/Text.h"
#include "platform/linux/system/LinuxNetworkRefresher.h"
#include "support/TemporaryDirectory.h"

namespace kavro::test {
namespace {

class RecordingLinks final : public platform::LinkRoutes {
  public:
    std::optional<std::vector<platform::LinkIPv4Address>> addresses(const std::string&) override {
        return {};
    }
    std::optional<std::string> routeInterface(const std::string&) override { return {}; }
    platform::LinkToolResult setAddress(const std::string&, const std::string&, const std::string&) override {
        return {};
    }
    platform::LinkToolResult addNetworkRoute(const std::string&, const std::string&,
                                             const std::string&) override {
        return {};
    }
    platform::LinkToolResult changeNetworkRoute(const std::string&, const std::string&,
                                                const std::string&) override {
        return {};
    }
    platform::LinkToolResult cycleLink(const std::string& interface) override {
        cycled.push_back(interface);
        return {0, ""};
    }
    std::vector<std::string> cycled;
};

class LinuxNetworkRefresherTest : public ::testing::Test {
  protected:
    // A tool that logs "<name> <arguments>" and answers the state query with `state`.
    void installTool(const std::string& name, const std::string& state, int exitStatus = 0) {
        tools.write(name, "#!/bin/sh\necho \"" + name + " $*\" >> " + tools.file("calls") +
                              "\nif [ \"$*\" = \"-t -f RUNNING general\" ]; then echo " + state +
                              "; exit 0; fi\nif [ \"$1\" = \"--no-pager\" ]; then exit " +
                              (state == "running" ? "0" : "1") + "; fi\necho done\nexit " +
                              std::to_string(exitStatus) + "\n");
        ::chmod(tools.file(name).c_str(), 0755);
    }
    std::vector<std::string> calls() {
        std::vector<std::string> out;
        for (const auto& line : split(tools.read("calls"), '\n')) {
            if (!line.empty()) out.push_back(line);
        }
        tools.write("calls", "");
        return out;
    }
    platform::NetworkRefreshResult refresh(const std::vector<std::string>& interfaces) {
        return platform::LinuxNetworkRefresher(links, {tools.path()}).refresh(interfaces);
    }

    TemporaryDirectory tools;
    std::shared_ptr<RecordingLinks> links = std::make_shared<RecordingLinks>();
};

TEST_F(LinuxNetworkRefresherTest, TheRunningManagerReReadsTheInterfaces) {
    installTool("nmcli", "running");
    installTool("networkctl", "running");
    EXPECT_EQ(refresh({"usb0", "-x"}), (platform::NetworkRefreshResult{true, 0, "done"}));
    EXPECT_EQ(calls(),
              (std::vector<std::string>{"nmcli -t -f RUNNING general", "nmcli device reapply usb0"}));
    EXPECT_EQ(refresh({}).status, 0);
    EXPECT_EQ(calls(), (std::vector<std::string>{"nmcli -t -f RUNNING general", "nmcli connection reload"}));

    // NetworkManager asleep: systemd-networkd is in charge.
    installTool("nmcli", "asleep");
    EXPECT_EQ(refresh({"usb0", "usb1"}).status, 0);
    EXPECT_EQ(calls(), (std::vector<std::string>{"nmcli -t -f RUNNING general",
                                                 "networkctl --no-pager --no-legend list",
                                                 "networkctl reconfigure usb0 usb1"}));
    installTool("networkctl", "running", 3);
    EXPECT_EQ(refresh({}), (platform::NetworkRefreshResult{true, 3, "done"}));
    EXPECT_EQ(calls().back(), "networkctl reload");
    EXPECT_TRUE(links->cycled.empty());
}

TEST_F(LinuxNetworkRefresherTest, WithoutAManagerTheLinksAreCycled) {
    installTool("networkctl", "stopped");
    EXPECT_EQ(refresh({"usb0"}), (platform::NetworkRefreshResult{true, 0, ""}));
    EXPECT_EQ(links->cycled, (std::vector<std::string>{"usb0"}));
    EXPECT_EQ(refresh({}),
              (platform::NetworkRefreshResult{true, 0, "no network manager running; no interface to cycle"}));
    EXPECT_EQ(links->cycled.size(), 1u);
}

}  // namespace
}  // namespace kavro::test
