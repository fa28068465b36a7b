// The portal session's grants across starts of Kavro, against a stand-in portal
// on a private bus: where the portal keeps the remote desktop grant, the token
// of the last start goes with the next one (so the desktop shares without
// asking) and is replaced after it; GNOME 43's portal keeps none, and the
// record of the earlier grant only makes the next start ask by itself. A
// share without input is ended to ask for input only at the person's own
// request. Every end from this side closes what the portal holds; only the
// portal's own signals count; a portal that goes away ends the share and one
// that comes back is asked again; the input calls waiting for the portal give
// up moves first and never a release. The real desktop's dialog is in the
// Wayland tests.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <thread>

#include "platform/linux/wayland/DesktopPortalSession.h"
#include "platform/linux/wayland/PortalPermissionProbes.h"
#include "support/PrivateBus.h"
#include "support/TemporaryDirectory.h"
#include "support/fakes/FakeDesktopPortal.h"
#include "support/fakes/FakePlatformReporter.h"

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
        auto portal = DesktopPortalSession::create({bus.address(), tokenPath, reporter});
        return {portal, std::make_unique<platform::PortalPermissionProbes>(portal)};
    }
    std::string storedFile() {
        struct stat status {};
        if (::stat(tokenPath.c_str(), &status) != 0) return "(none)";
        EXPECT_EQ(status.st_mode & 0777, 0600u);
        return folder.read("state/Kavro/desktop-portal-restore-token");
    }

    // A running share with keyboard and pointer.
    Run startSharing() {
        auto kavro = startKavro();
        const uint64_t before = kavro.portal->snapshot().serial;
        kavro.probes->requestScreenCapture();
        EXPECT_TRUE(settles(*kavro.portal, before)) << kavro.portal->snapshot().endReason;
        return kavro;
    }

    PrivateBus bus;
    std::shared_ptr<FakePlatformReporter> reporter = std::make_shared<FakePlatformReporter>();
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

using Answer = FakeDesktopPortal::Answer;

// Every way a share ends from this side leaves nothing with the desktop: a started session would keep
// the keyboard and pointer granted until Kavro exits, a request still waiting would keep its dialog.
TEST_F(DesktopPortalSessionTest, EveryEndFromThisSideClosesWhatThePortalHolds) {
    KAVRO_REQUIRE_PRIVATE_BUS(bus);
    FakeDesktopPortal desktop(bus.address(), 1);
    ASSERT_TRUE(desktop.isReady());
    struct Case {
        const char* name;
        const char* method;  // answered as `answer`, the others as a person who shares
        Answer answer;
        bool shares;
        bool closedByKavro;  // Kavro closes it while the request waits
        const char* reason;  // the start of the end's reason
        size_t sessionCloses;
        size_t requestCloses;
    };
    const Case cases[] = {
        {"a monitor without a size", "Start", Answer::sizelessStart, true, false,
         "the desktop shared no monitor", 1, 0},
        {"devices refused", "SelectDevices", Answer::refuse, true, false, "SelectDevices was refused", 1, 0},
        {"sources refused", "SelectSources", Answer::refuse, true, false, "SelectSources was refused", 1, 0},
        {"a failed call", "SelectSources", Answer::fail, true, false, "SelectSources failed", 1, 0},
        {"declined", "Start", Answer::grant, false, false, "the person declined", 1, 0},
        {"closed while the dialog waits", "Start", Answer::never, true, true, "closed by this process", 1, 1},
        {"closed before the session exists", "CreateSession", Answer::never, true, true,
         "closed by this process", 0, 1},
        {"closed while running", "Start", Answer::grant, true, true, "closed by this process", 1, 0},
    };
    const auto callsNow = [&](const std::string& method) {
        return countCalls(desktop.waitForCalls(method, 0, 0), method);
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        for (const char* method : {"CreateSession", "SelectDevices", "SelectSources", "Start"})
            desktop.setAnswer(method, Answer::grant);
        desktop.setAnswer(c.method, c.answer);
        desktop.setSharing(c.shares);
        const size_t sessionClosesBefore = callsNow("Close");
        const size_t requestClosesBefore = callsNow("Request.Close");
        const size_t methodCallsBefore = callsNow(c.method);
        auto kavro = startKavro();
        kavro.probes->requestScreenCapture();
        if (c.closedByKavro) {
            desktop.waitForCalls(c.method, methodCallsBefore + 1);
            if (c.answer == Answer::grant) ASSERT_TRUE(settles(*kavro.portal, 0));
            kavro.portal->close();
        }
        ASSERT_TRUE(waitUntil([&] { return kavro.portal->snapshot().state == State::ended; }));
        EXPECT_EQ(kavro.portal->snapshot().endReason.rfind(c.reason, 0), 0u)
            << kavro.portal->snapshot().endReason;
        desktop.waitForCalls("Close", sessionClosesBefore + c.sessionCloses);
        desktop.waitForCalls("Request.Close", requestClosesBefore + c.requestCloses);
        EXPECT_EQ(callsNow("Close") - sessionClosesBefore, c.sessionCloses);
        EXPECT_EQ(callsNow("Request.Close") - requestClosesBefore, c.requestCloses);
        EXPECT_TRUE(desktop.openSessions().empty());
        EXPECT_TRUE(desktop.unansweredRequests().empty());
        EXPECT_FALSE(kavro.probes->canControlInput());
    }
}

// Any program on the bus can send a signal of the portal's shape; only the portal's own are heard.
TEST_F(DesktopPortalSessionTest, OnlyThePortalsOwnSignalsAreHeard) {
    KAVRO_REQUIRE_PRIVATE_BUS(bus);
    FakeDesktopPortal desktop(bus.address(), 1);
    ASSERT_TRUE(desktop.isReady());
    platform::SdBusHandle impostor;
    ASSERT_GE(platform::openSdBus({platform::SdBusThread::BusKind::user, bus.address()}, impostor), 0);
    const auto pretend = [&](const std::string& path, const char* interface, const char* member,
                             const std::function<int(sd_bus_message*)>& append) {
        sd_bus_message* created = nullptr;
        ASSERT_GE(sd_bus_message_new_signal(impostor.get(), &created, path.c_str(), interface, member), 0);
        const platform::SdBusMessageHandle signal(created);
        ASSERT_GE(append(signal.get()), 0);
        ASSERT_GE(sd_bus_send(impostor.get(), signal.get(), nullptr), 0);
        ASSERT_GE(sd_bus_flush(impostor.get()), 0);
    };
    // Time for a wrongly heard signal to show.
    const auto unchanged = [](DesktopPortalSession& portal, State state) {
        return !waitUntil([&] { return portal.snapshot().state != state; }, 1.0);
    };

    // A request the portal leaves waiting is not answered by another program.
    desktop.setAnswer("CreateSession", Answer::never);
    auto waiting = startKavro();
    waiting.probes->requestScreenCapture();
    desktop.waitForCalls("CreateSession", 1);
    ASSERT_EQ(desktop.unansweredRequests().size(), 1u);
    pretend(desktop.unansweredRequests().front(), "org.freedesktop.portal.Request", "Response",
            [](sd_bus_message* m) {
                return sd_bus_message_append(m, "ua{sv}", 0u, 1, "session_handle", "s",
                                             "/org/freedesktop/portal/desktop/session/x/y");
            });
    EXPECT_TRUE(unchanged(*waiting.portal, State::starting));
    EXPECT_EQ(countCalls(desktop.waitForCalls("SelectDevices", 0, 0), "SelectDevices"), 0u);
    waiting.portal->close();
    desktop.waitForCalls("Request.Close", 1);

    // A running share is not ended by another program's Closed; the desktop's own ends it.
    desktop.setAnswer("CreateSession", Answer::grant);
    auto kavro = startSharing();
    pretend(desktop.sessionPath(), "org.freedesktop.portal.Session", "Closed",
            [](sd_bus_message* m) { return sd_bus_message_append(m, "a{sv}", 0); });
    EXPECT_TRUE(unchanged(*kavro.portal, State::running));
    desktop.closeSession();
    ASSERT_TRUE(waitUntil([&] { return kavro.portal->snapshot().state == State::ended; }));
    EXPECT_TRUE(kavro.portal->snapshot().endedElsewhere);
}

// The portal's process going away takes its sessions along: the share ends as when the desktop ends
// it, and input is refused rather than sent into nothing. A portal that comes back is asked again at
// once, without anybody pressing anything; one that comes back while nothing was shared is not.
TEST_F(DesktopPortalSessionTest, APortalThatGoesAwayEndsTheShareAndOneThatComesBackIsAskedAgain) {
    KAVRO_REQUIRE_PRIVATE_BUS(bus);
    auto desktop = std::make_unique<FakeDesktopPortal>(bus.address(), 1);
    ASSERT_TRUE(desktop->isReady());
    const std::string first = desktop->busName();
    auto kavro = startSharing();
    ASSERT_TRUE(kavro.portal->pointerButton(0x110, true));

    desktop.reset();
    ASSERT_TRUE(waitUntil([&] { return kavro.portal->snapshot().state == State::ended; }));
    const auto ended = kavro.portal->snapshot();
    EXPECT_TRUE(ended.endedElsewhere);
    EXPECT_EQ(ended.endReason, "the desktop portal went away");
    EXPECT_FALSE(kavro.probes->canControlInput());
    EXPECT_FALSE(kavro.portal->pointerButton(0x110, false));

    desktop = std::make_unique<FakeDesktopPortal>(bus.address(), 1);
    ASSERT_TRUE(desktop->isReady());
    const std::string second = desktop->busName();
    ASSERT_TRUE(settles(*kavro.portal, ended.serial)) << kavro.portal->snapshot().endReason;
    EXPECT_EQ(countCalls(desktop->waitForCalls("Start", 1), "Start"), 1u);
    EXPECT_TRUE(kavro.probes->canControlInput());
    // What happened, in order, for the log.
    const int gone = reporter->find("desktop portal went away owner=" + first);
    const int endedLine =
        reporter->find("share ended serial=" + std::to_string(ended.serial) + " by=desktop");
    const int back = reporter->find("desktop portal is here owner=" + second, gone);
    const int asked = reporter->find("share requested serial=" + std::to_string(ended.serial + 1), back);
    const int started = reporter->find("share started serial=" + std::to_string(ended.serial + 1), asked);
    EXPECT_GE(gone, 0);
    EXPECT_GT(endedLine, gone);
    EXPECT_GT(back, endedLine);
    EXPECT_GT(asked, back);
    EXPECT_GT(started, asked);

    // Nothing was shared when it went: nothing is asked when it is back.
    kavro.portal->close();
    ASSERT_TRUE(waitUntil([&] { return desktop->openSessions().empty(); }));
    desktop.reset();
    desktop = std::make_unique<FakeDesktopPortal>(bus.address(), 1);
    ASSERT_TRUE(desktop->isReady());
    EXPECT_EQ(countCalls(desktop->waitForCalls("CreateSession", 1, 1.0), "CreateSession"), 0u);
    EXPECT_EQ(kavro.portal->snapshot().state, State::ended);
}

using InputAnswer = FakeDesktopPortal::InputAnswer;

// Calls of the peer's input queue up while the portal takes its time (one is sent at a time). Where
// too many wait, moves give way first; a press with no move to give way is refused, a release never
// (its key would stay held on the desktop and repeat).
TEST_F(DesktopPortalSessionTest, WaitingInputGivesUpMovesFirstAndNeverARelease) {
    KAVRO_REQUIRE_PRIVATE_BUS(bus);
    FakeDesktopPortal desktop(bus.address(), 1);
    ASSERT_TRUE(desktop.isReady());
    constexpr size_t bound = DesktopPortalSession::maxQueuedInputCalls;
    enum class Fill { movesBetweenKeys, keysOnly };
    struct Case {
        const char* name;
        Fill fill;
        // The calls made with the queue full, and whether each is taken.
        std::vector<std::pair<std::string, bool>> then;
        DesktopPortalSession::InputCounts counts;
    };
    const Case cases[] = {
        {"moves wait between the keys",
         Fill::movesBetweenKeys,
         {{"move", false}, {"press", true}, {"release", true}},
         {0, 1, 1}},
        {"only keys wait", Fill::keysOnly, {{"move", false}, {"press", false}, {"release", true}}, {0, 2, 0}},
    };
    auto kavro = startSharing();
    auto& portal = *kavro.portal;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto countsBefore = portal.inputCounts();
        const size_t keysBefore = countCalls(desktop.waitForCalls("x", 0, 0), "NotifyKeyboardKeycode");
        desktop.setInputAnswer(InputAnswer::held);
        // One call with the portal, the rest waiting.
        ASSERT_TRUE(portal.pointerMotionAbsolute(1, 1));
        ASSERT_TRUE(waitUntil([&] { return desktop.heldInputCalls() == 1; }));
        size_t keys = 0;
        for (size_t waiting = 0; waiting < bound;) {
            if (c.fill == Fill::movesBetweenKeys) {
                ASSERT_TRUE(portal.pointerMotionAbsolute(static_cast<double>(waiting), 2));
                ++waiting;
            }
            ASSERT_TRUE(portal.keyboardKeycode(30, (keys % 2) == 0));
            ++keys;
            ++waiting;
        }
        const auto call = [&](const std::string& what) {
            if (what == "move") return portal.pointerMotionAbsolute(640, 360);
            return portal.keyboardKeycode(31, what == "press");
        };
        for (const auto& [what, taken] : c.then) EXPECT_EQ(call(what), taken) << what;
        const auto counts = portal.inputCounts();
        EXPECT_EQ(counts.refused - countsBefore.refused, c.counts.refused);
        EXPECT_EQ(counts.droppedMoves - countsBefore.droppedMoves, c.counts.droppedMoves);

        // Everything taken reaches the portal, in order: each press with its release.
        desktop.setInputAnswer(InputAnswer::atOnce);
        desktop.releaseInput();
        size_t takenKeys = keys;
        for (const auto& [what, taken] : c.then) takenKeys += (what != "move" && taken) ? 1 : 0;
        const auto calls = desktop.waitForCalls("NotifyKeyboardKeycode", keysBefore + takenKeys);
        std::vector<std::string> sent;
        size_t seen = 0;
        for (const auto& recorded : calls) {
            if (recorded.method != "NotifyKeyboardKeycode" || seen++ < keysBefore) continue;
            sent.push_back(recorded.options.at("keycode") +
                           (recorded.options.at("state") == "1" ? "+" : "-"));
        }
        ASSERT_EQ(sent.size(), takenKeys);
        for (size_t i = 0; i + 1 < keys; i += 2) {
            EXPECT_EQ(sent[i], "30+");
            EXPECT_EQ(sent[i + 1], "30-");
        }
        EXPECT_EQ(sent.back(), "31-");
        EXPECT_EQ(portal.inputCounts().failed, countsBefore.failed);
    }
}

// A call the portal answers with an error is an error in the log, counted; one that says the portal
// no longer knows the session ends the share, so nothing more is sent into it.
TEST_F(DesktopPortalSessionTest, AnInputCallThePortalRefusesIsCountedAndAnUnknownSessionEndsTheShare) {
    KAVRO_REQUIRE_PRIVATE_BUS(bus);
    FakeDesktopPortal desktop(bus.address(), 1);
    ASSERT_TRUE(desktop.isReady());
    auto kavro = startSharing();
    desktop.setInputAnswer(InputAnswer::invalidSession);
    ASSERT_TRUE(kavro.portal->pointerButton(0x110, true));
    ASSERT_TRUE(waitUntil([&] { return kavro.portal->snapshot().state == State::ended; }));
    EXPECT_TRUE(kavro.portal->snapshot().endedElsewhere);
    EXPECT_EQ(kavro.portal->inputCounts().failed, 1u);
    EXPECT_FALSE(kavro.portal->pointerButton(0x110, false));
    const auto reports = reporter->reports();
    EXPECT_TRUE(std::any_of(reports.begin(), reports.end(), [](const auto& r) {
        return r.level == platform::ReportLevel::error &&
               r.message.find("input call failed method=NotifyPointerButton") != std::string::npos;
    }));
}

}  // namespace
}  // namespace kavro::test
