// The portal session's grants across starts of Kavro, against a stand-in portal
// on a private bus: where the portal keeps the remote desktop grant, the token
// of the last start goes with the next one (so the desktop shares without
// asking) and is replaced after it; GNOME 43's portal keeps none, and the
// record of the earlier grant only makes the next start ask by itself. A
// share without input is ended to ask for input only at the person's own
// request. The real desktop's dialog is in the Wayland tests.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <thread>

#include "platform/linux/wayland/DesktopPortalSession.h"
#include "platform/linux/wayland/PortalPermissionProbes.h"
#include "support/PrivateBus.h"
#include "support/TemporaryDirectory.h"
#include "support/fakes/FakeDesktopPortal.h"

namespace kavro::test {
namespace {

using platform::DesktopPortalSession;
using platform::GrantPrompt;
using State = DesktopPortalSession::State;

bool waitUntil(const std::function<bool()>& done, double seconds = 10) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}

// The options of the last call of a method.
std::map<std::string, std::string> lastOptions(const std::vector<FakeDesktopPortal::Call>& calls,
                                               const std::string& method) {
    for (auto call = calls.rbegin(); call != calls.rend(); ++call) {
        if (call->method == method) return call->options;
    }
    return {};
}

// Waits until the start that began after `startsBefore` starts were made is answered; true when
// the session runs then.
bool settles(DesktopPortalSession& portal, uint64_t startsBefore) {
    waitUntil([&] {
        const auto snapshot = portal.snapshot();
        return snapshot.serial > startsBefore && snapshot.state != State::starting;
    });
    return portal.snapshot().state == State::running;
}

size_t countCalls(const std::vector<FakeDesktopPortal::Call>& calls, const std::string& method) {
    size_t count = 0;
    for (const auto& call : calls) count += call.method == method ? 1 : 0;
    return count;
}

class DesktopPortalSessionTest : public testing::Test {
  protected:
    // One start of Kavro: its portal session and the grants read from it.
    struct Run {
        std::shared_ptr<DesktopPortalSession> portal;
        std::unique_ptr<platform::PortalPermissionProbes> probes;
    };
    Run startKavro() {
        auto portal = DesktopPortalSession::create({bus.address(), tokenPath});
        return {portal, std::make_unique<platform::PortalPermissionProbes>(portal)};
    }
    std::string storedFile() {
        struct stat status {};
        if (::stat(tokenPath.c_str(), &status) != 0) return "(none)";
        EXPECT_EQ(status.st_mode & 0777, 0600u);
        return folder.read("state/Kavro/desktop-portal-restore-token");
    }

    PrivateBus bus;
    TemporaryDirectory folder;
    const std::string tokenPath = folder.file("state/Kavro/desktop-portal-restore-token");
};

TEST_F(DesktopPortalSessionTest, ANewerPortalSharesAgainWithTheStoredTokenWhichIsReplacedAtEveryStart) {
    KAVRO_REQUIRE_PRIVATE_BUS(bus);
    FakeDesktopPortal desktop(bus.address(), 2);
    ASSERT_TRUE(desktop.isReady());
    {
        auto first = startKavro();
        EXPECT_FALSE(first.probes->canCaptureScreen());
        // Nothing was granted before: start-up asks nothing.
        first.probes->resumeGrants();
        ASSERT_TRUE(
            waitUntil([&] { return first.probes->screenCapturePrompt() == GrantPrompt::remembered; }));
        first.probes->requestScreenCapture();
        ASSERT_TRUE(settles(*first.portal, 0)) << first.portal->snapshot().endReason;
        EXPECT_TRUE(first.probes->canCaptureScreen());
        EXPECT_TRUE(first.probes->canControlInput());
        const auto calls = desktop.waitForCalls("Start", 1);
        EXPECT_EQ(countCalls(calls, "CreateSession"), 1u);
        const auto devices = lastOptions(calls, "SelectDevices");
        EXPECT_EQ(devices.at("types"), "3");
        EXPECT_EQ(devices.at("persist_mode"), "2");
        EXPECT_EQ(devices.count("restore_token"), 0u);
        // One monitor without the cursor; the grant is kept through the devices alone.
        const auto sources = lastOptions(calls, "SelectSources");
        EXPECT_EQ(sources.at("types"), "1");
        EXPECT_EQ(sources.at("multiple"), "0");
        EXPECT_EQ(sources.at("cursor_mode"), "1");
        EXPECT_EQ(sources.count("persist_mode"), 0u);
        EXPECT_EQ(storedFile(), "token-1\n");
    }

    // The next start: the screen counts as granted before the portal is asked, the session begins by
    // itself with the token, and the portal's new token replaces the used one.
    {
        auto second = startKavro();
        EXPECT_TRUE(second.probes->canCaptureScreen());
        EXPECT_FALSE(second.probes->canControlInput());
        second.probes->resumeGrants();
        const auto calls = desktop.waitForCalls("Start", 2);
        ASSERT_EQ(countCalls(calls, "Start"), 2u);
        EXPECT_EQ(lastOptions(calls, "SelectDevices").at("restore_token"), "token-1");
        ASSERT_TRUE(settles(*second.portal, 0));
        EXPECT_EQ(storedFile(), "token-2\n");

        // The desktop ends the share: the session is gone, the token stays for the next one.
        desktop.closeSession();
        ASSERT_TRUE(waitUntil([&] { return second.portal->snapshot().state == State::ended; }));
        EXPECT_TRUE(second.portal->snapshot().endedElsewhere);
        EXPECT_FALSE(second.probes->canControlInput());
        EXPECT_TRUE(second.probes->canCaptureScreen());

        // Asked again, the person declines: the token is forgotten with the grant.
        desktop.setSharing(false);
        second.probes->requestScreenCapture();
        EXPECT_FALSE(settles(*second.portal, 1));
        EXPECT_EQ(second.portal->snapshot().endReason, "the person declined the screen share");
        EXPECT_FALSE(second.probes->canCaptureScreen());
        EXPECT_EQ(storedFile(), "(none)");
    }
    auto third = startKavro();
    third.probes->resumeGrants();
    ASSERT_TRUE(waitUntil([&] { return third.probes->screenCapturePrompt() == GrantPrompt::remembered; }));
    EXPECT_EQ(countCalls(desktop.waitForCalls("CreateSession", 4, 0.5), "CreateSession"), 3u);
}

TEST_F(DesktopPortalSessionTest, GnomeFortyThreesPortalKeepsNoTokenAndTheNextStartAsksByItself) {
    KAVRO_REQUIRE_PRIVATE_BUS(bus);
    FakeDesktopPortal desktop(bus.address(), 1);
    ASSERT_TRUE(desktop.isReady());
    {
        auto first = startKavro();
        first.probes->requestInputControl(platform::InputControlRequest::byUser);
        ASSERT_TRUE(settles(*first.portal, 0)) << first.portal->snapshot().endReason;
        EXPECT_EQ(first.probes->inputControlPrompt(), GrantPrompt::everySession);
        const auto calls = desktop.waitForCalls("Start", 1);
        EXPECT_EQ(lastOptions(calls, "SelectDevices").count("persist_mode"), 0u);
        EXPECT_EQ(lastOptions(calls, "SelectSources").count("persist_mode"), 0u);
        // The record of the grant, without a token.
        EXPECT_EQ(storedFile(), "");
        EXPECT_FALSE(first.portal->snapshot().tokenStored);
    }
    auto second = startKavro();
    // Without a token the screen is not granted until the person shares again.
    EXPECT_FALSE(second.probes->canCaptureScreen());
    second.probes->resumeGrants();
    const auto calls = desktop.waitForCalls("Start", 2);
    EXPECT_EQ(countCalls(calls, "Start"), 2u);
    EXPECT_EQ(lastOptions(calls, "SelectDevices").count("restore_token"), 0u);
    ASSERT_TRUE(settles(*second.portal, 0));
    EXPECT_TRUE(second.probes->canCaptureScreen());
}

// Input control asked for with or without a running share. Where the share lacks the keyboard and
// pointer, only the dialog of a new session grants them; the recovery's automatic request keeps the
// share (nobody may be there to answer, and the picture would stop), the person's own request ends it
// and asks anew.
TEST_F(DesktopPortalSessionTest, OnlyThePersonsOwnRequestEndsAPictureOnlyShareToAskForInput) {
    KAVRO_REQUIRE_PRIVATE_BUS(bus);
    FakeDesktopPortal desktop(bus.address(), 1);
    ASSERT_TRUE(desktop.isReady());
    enum class Share { none, pictureOnly, withInput };
    using Request = platform::InputControlRequest;
    struct Case {
        const char* name;
        Share share;
        Request request;
        size_t closes;
        size_t starts;
    };
    const Case cases[] = {
        {"automatic, picture-only share", Share::pictureOnly, Request::automatic, 0, 0},
        {"by user, picture-only share", Share::pictureOnly, Request::byUser, 1, 1},
        {"automatic, no share", Share::none, Request::automatic, 0, 1},
        {"by user, no share", Share::none, Request::byUser, 0, 1},
        {"automatic, share with input", Share::withInput, Request::automatic, 0, 0},
        {"by user, share with input", Share::withInput, Request::byUser, 0, 0},
    };
    const auto callsNow = [&](const std::string& method) {
        return countCalls(desktop.waitForCalls(method, 0, 0), method);
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto kavro = startKavro();
        if (c.share != Share::none) {
            desktop.setRemoteInteraction(c.share == Share::withInput);
            kavro.probes->requestScreenCapture();
            ASSERT_TRUE(settles(*kavro.portal, 0)) << kavro.portal->snapshot().endReason;
            ASSERT_EQ(kavro.probes->canControlInput(), c.share == Share::withInput);
        }
        // A new dialog is answered with remote interaction allowed.
        desktop.setRemoteInteraction(true);
        const size_t closesBefore = callsNow("Close");
        const size_t startsBefore = callsNow("CreateSession");
        const uint64_t serial = kavro.portal->snapshot().serial;

        kavro.probes->requestInputControl(c.request);
        if (c.starts > 0) {
            ASSERT_TRUE(settles(*kavro.portal, serial)) << kavro.portal->snapshot().endReason;
            EXPECT_TRUE(kavro.probes->canControlInput());
        } else {
            // Asked on the session's bus thread after the request's own work: the share still runs and
            // still hands out its picture.
            std::string error;
            EXPECT_TRUE(kavro.portal->openPipeWireRemote(error).valid()) << error;
            EXPECT_EQ(kavro.portal->snapshot().serial, serial);
            EXPECT_TRUE(kavro.probes->canCaptureScreen());
            EXPECT_EQ(kavro.probes->canControlInput(), c.share == Share::withInput);
        }
        EXPECT_EQ(callsNow("Close") - closesBefore, c.closes);
        EXPECT_EQ(callsNow("CreateSession") - startsBefore, c.starts);
    }
}

}  // namespace
}  // namespace kavro::test
