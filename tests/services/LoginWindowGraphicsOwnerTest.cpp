// The graphics owner on virtual time: standby while the graphics are not
// usable (and its rate-limited line), the election once they are, the
// desktop's request in standby, termination signals held back while start-up
// is enabled, the one outstanding content query, and the probe's image
// sample and wall-clock points.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "services/loginwindow/LoginWindowGraphicsOwner.h"
#include "support/LogCapture.h"
#include "support/ManualExecutor.h"

namespace kavro::test {
namespace {

using testing::HasSubstr;

const GraphicsEnvironment usable{0, 1, 7, 1, 1280, 720};
const GraphicsEnvironment none{0, 0, 0, 0, 0, 0};

class LoginWindowGraphicsOwnerTest : public ::testing::Test {
  public:
    LoginWindowGraphicsOwnerTest() {
        // Ticks at x.0 and x.5 of the wall clock; the probe runs at the even two seconds.
        main->manualClock().setWallOrigin(WallTime(std::chrono::seconds(1787616000 - 1000)));
    }
    std::shared_ptr<LoginWindowGraphicsOwner> make() {
        LoginWindowGraphicsOwnerDependencies d;
        d.executor = main;
        d.graphicsEnvironment = [this] { return environment; };
        d.consoleSessionText = [] {
            return std::string("console_user=loginwindow console_uid=0 on_console=1 login_done=0");
        };
        d.screenCapturePreflight = [] { return true; };
        d.windowImage = [this] { return image; };
        d.windowCount = [] { return std::optional<size_t>(2); };
        d.cacheImage = [this](PixelBufferRef, const std::string& backend) { cached.push_back(backend); };
        d.queryCaptureContent = [this](std::function<void(const CaptureContentProbe&)> answer) {
            queries.push_back(std::move(answer));
        };
        d.uiHandoffRequest = [this](const OptionalStartupConfiguration&) { return request; };
        d.keepAliveMarkerExists = [this] { return marker; };
        d.elect = [this](const std::string& role, const GraphicsEnvironment&) {
            elections.push_back(role);
            return lockFree;
        };
        d.startController = [this](const OptionalStartupConfiguration&) {
            ++controllersStarted;
            return std::shared_ptr<LoginWindowHelperController>();
        };
        d.exitProcess = [this](int status) { exits.push_back(status); };
        return LoginWindowGraphicsOwner::create(std::nullopt, std::move(d));
    }

    std::shared_ptr<ManualExecutor> main = std::make_shared<ManualExecutor>();
    GraphicsEnvironment environment = none;
    PixelBufferRef image;
    std::vector<std::string> cached;
    std::vector<std::function<void(const CaptureContentProbe&)>> queries;
    bool request = false;
    bool marker = true;
    bool lockFree = true;
    std::vector<std::string> elections;
    int controllersStarted = 0;
    std::vector<int> exits;
    LogCapture log{true};
};

TEST_F(LoginWindowGraphicsOwnerTest, StandbyUntilTheGraphicsAreUsableThenTheElection) {
    auto owner = make();
    owner->start();
    EXPECT_EQ(log.count("reason=startup capable=0 cg_main=0 ns_count=0 action=standby-wait-graphics"), 1u);
    EXPECT_EQ(log.count("serial=1 reason=startup console_user=loginwindow console_uid=0 on_console=1 "
                        "login_done=0 tcc_screen_preflight=1 cg_status=0 cg_count=0 cg_main=0 ns_count=0 "
                        "window_count=2 image=nil"),
              1u);
    // Later standby lines only while the probe serial is a multiple of 8 (one probe every 2 s).
    main->advance(13);
    EXPECT_EQ(owner->probeSerial(), 7);
    EXPECT_EQ(log.count("reason=timer capable=0"), 0u);
    main->advance(3);
    EXPECT_EQ(owner->probeSerial(), 9);
    EXPECT_EQ(log.count("reason=timer capable=0"), 4u);
    EXPECT_TRUE(elections.empty());

    environment = usable;
    main->advance(0.5);
    EXPECT_EQ(elections, std::vector<std::string>{"loginwindow-graphics-owner"});
    EXPECT_EQ(controllersStarted, 1);
    EXPECT_TRUE(
        log.contains("action=start-kvm-owner reason=graphics-capable-election "
                     "capture_context=loginwindow-graphics-session"));
}

TEST_F(LoginWindowGraphicsOwnerTest, TheLockOfAnotherProcessIsTriedAgainEveryTick) {
    environment = usable;
    lockFree = false;
    auto owner = make();
    owner->start();
    main->advance(2);
    EXPECT_EQ(elections.size(), 5u);
    EXPECT_EQ(controllersStarted, 0);
    EXPECT_EQ(log.count("standby-wait-graphics"), 0u);
    lockFree = true;
    main->advance(0.5);
    EXPECT_EQ(controllersStarted, 1);
    main->advance(2);
    EXPECT_EQ(elections.size(), 6u);
}

TEST_F(LoginWindowGraphicsOwnerTest, TheDesktopsRequestEndsItAlsoInStandby) {
    auto owner = make();
    owner->start();
    request = true;
    main->advance(0.5);
    EXPECT_TRUE(log.contains("desktop-ui-ownership-ready action=stop-loginwindow-graphics-owner"));
    EXPECT_EQ(exits, std::vector<int>{0});
}

TEST_F(LoginWindowGraphicsOwnerTest, ASignalWaitsForTheDesktopWhileStartupIsEnabled) {
    auto owner = make();
    owner->start();
    owner->handleTerminationSignal(15);
    EXPECT_TRUE(log.contains("termination signal=15 action=defer-until-ui-ownership-ready"));
    main->advance(4.5);
    EXPECT_TRUE(exits.empty());
    EXPECT_EQ(log.count("termination deferred signal=15 age_ms="), 3u);
    EXPECT_TRUE(
        log.contains("termination deferred signal=15 age_ms=4500 waiting=desktop-ui-ownership-ready"));
    owner->handleTerminationSignal(2);
    marker = false;
    main->advance(0.5);
    EXPECT_TRUE(log.contains("termination signal=2 startup-disabled=1 action=exit"));
    EXPECT_EQ(exits, std::vector<int>{0});
}

TEST_F(LoginWindowGraphicsOwnerTest, OneContentQueryAtATimeAndImagesGoToTheCache) {
    image = PixelBuffer::make(PixelFormat::bgra, 640, 480);
    auto owner = make();
    owner->start();
    main->advance(6);
    EXPECT_EQ(queries.size(), 1u);
    EXPECT_EQ(cached.size(), 4u);
    EXPECT_EQ(cached.front(), "X11RootImage/LoginWindowGraphicsProbe");
    EXPECT_TRUE(log.contains("image=ready size=640x480 bpr=2560 bpp=32 sample=nz="));
    queries.front()({true, 1, 0, 0, ""});
    main->runPending();
    EXPECT_TRUE(
        log.contains("[STARTUP][LOGIN_GRAPHICS][CAPTURE] [bg] serial=1 displays=1 windows=0 apps=0 error=-"));
    main->advance(2);
    ASSERT_EQ(queries.size(), 2u);
    queries.back()({false, 0, 0, 0, ""});
    main->runPending();
    EXPECT_TRUE(
        log.contains("[WARN] [STARTUP][LOGIN_GRAPHICS][CAPTURE] [bg] serial=5 displays=0 windows=0 apps=0 "
                     "error=unknown"));
}

TEST(LoginWindowGraphicsProbe, ImageSamplesAndProbePoints) {
    const std::vector<uint8_t> ramp = [] {
        std::vector<uint8_t> bytes(127);
        for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<uint8_t>(i);
        return bytes;
    }();
    const uint8_t one[] = {9};
    struct Case {
        const uint8_t* bytes;
        size_t length;
        std::string text;
    };
    const std::vector<Case> cases = {
        {nullptr, 0, "empty"},
        {one, 1, "nz=64/64,sum=576,xor=0,bytes=1"},
        // Offsets 0, 2, 4 ... 126 of a ramp.
        {ramp.data(), ramp.size(), "nz=63/64,sum=4032,xor=0,bytes=127"},
    };
    for (const auto& c : cases) EXPECT_EQ(imageSampleText(c.bytes, c.length), c.text);

    const auto at = [](double seconds) {
        return WallTime(
            std::chrono::duration_cast<WallTime::duration>(std::chrono::duration<double>(seconds)));
    };
    EXPECT_TRUE(isGraphicsProbePoint(at(1000.0)));
    EXPECT_TRUE(isGraphicsProbePoint(at(1000.4)));
    EXPECT_FALSE(isGraphicsProbePoint(at(1000.5)));
    EXPECT_FALSE(isGraphicsProbePoint(at(1001.0)));
    EXPECT_TRUE(isGraphicsProbePoint(at(1002.0)));
}

}  // namespace
}  // namespace kavro::test
