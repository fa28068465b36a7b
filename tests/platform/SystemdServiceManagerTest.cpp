// The systemd service manager with a stand-in systemctl that records its
// arguments, so that no real manager is ever changed.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "base/Text.h"
#include "platform/linux/SystemdServiceManager.h"
#include "support/TemporaryDirectory.h"

namespace kavro::test {
namespace {

class SystemdServiceManagerTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // Answers is-enabled from the file "state", else succeeds (or fails with "fail").
        root.write("bin/systemctl", "#!/bin/sh\necho \"$*\" >> " + root.file("calls") +
                                        "\nif [ \"$1\" = is-enabled ]; then cat " + root.file("state") +
                                        "; exit 1; fi\nif [ -e " + root.file("fail") +
                                        " ]; then echo 'Access denied' >&2; exit 1; fi\nexit 0\n");
        ::chmod(root.file("bin/systemctl").c_str(), 0755);
        root.write("units/com.brenlow.kavro.usb-server.socket", "[Socket]\n");
        root.write("units/com.brenlow.kavro.usb-server.service", "[Service]\n");
        root.write("state", "disabled\n");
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
    platform::SystemdServiceManager manager{root.file("bin/systemctl"), root.file("units")};
};

TEST_F(SystemdServiceManagerTest, StatesFromTheManagerAndTheInstallation) {
    using Status = platform::ServiceRegistrationStatus;
    const std::pair<const char*, Status> states[] = {
        {"enabled", Status::enabled},         {"static", Status::enabled},
        {"disabled", Status::notRegistered},  {"linked", Status::notRegistered},
        {"masked", Status::requiresApproval}, {"", Status::notRegistered},
    };
    for (const auto& [state, expected] : states) {
        root.write("state", std::string(state) + "\n");
        EXPECT_EQ(manager.status("com.brenlow.kavro.usb-server.socket"), expected) << state;
    }
    EXPECT_EQ(calls().front(), "is-enabled com.brenlow.kavro.usb-server.socket");
    // No definition in the installation, or no manager at all.
    EXPECT_EQ(manager.status("com.brenlow.kavro.other.socket"), Status::notFound);
    EXPECT_EQ(platform::SystemdServiceManager(root.file("bin/none"), root.file("units"))
                  .status("com.brenlow.kavro.usb-server.socket"),
              Status::notFound);
    EXPECT_EQ(platform::serviceRegistrationStatusText(Status::requiresApproval), "requires-approval");
}

TEST_F(SystemdServiceManagerTest, RegisteringLinksTheJobAndStartsIt) {
    EXPECT_EQ(manager.registerService("com.brenlow.kavro.usb-server.socket"),
              (platform::ServiceOperationResult{true, ""}));
    EXPECT_EQ(calls(), (std::vector<std::string>{
                           "link " + root.file("units/com.brenlow.kavro.usb-server.service"),
                           "enable --now " + root.file("units/com.brenlow.kavro.usb-server.socket"),
                       }));
    EXPECT_EQ(manager.unregisterService("com.brenlow.kavro.usb-server.socket"),
              (platform::ServiceOperationResult{true, ""}));
    EXPECT_EQ(calls(), (std::vector<std::string>{"disable --now com.brenlow.kavro.usb-server.service "
                                                 "com.brenlow.kavro.usb-server.socket"}));

    root.write("fail", "");
    EXPECT_EQ(manager.registerService("com.brenlow.kavro.usb-server.socket"),
              (platform::ServiceOperationResult{false, "Access denied"}));
    EXPECT_FALSE(manager.registerService("com.brenlow.kavro.other.socket").ok);
    EXPECT_FALSE(manager.registerService("../../etc/x.service").ok);
}

}  // namespace
}  // namespace kavro::test
