// The controlled input session on a recording server, the real injector on a
// manual queue with a recording poster, probes that grant input control when
// the test says, and the manual main executor: what each server event
// publishes, what the injector releases, and the readiness timer.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "input/ControlledInputSessionController.h"
#include "input/InputFakes.h"
#include "support/LogCapture.h"
#include "support/ManualExecutor.h"
#include "support/fakes/FakeInputEventPoster.h"
#include "support/fakes/FakePermissionProbes.h"

namespace kavro::test {
namespace {

using testing::ElementsAre;
using testing::IsEmpty;
using Event = InputServerEvent;
using Status = std::pair<ChannelState, InputState>;

class Target final : public InjectedPasteTarget, public EscapeAcknowledgementTarget {
  public:
    void handleInjectedPaste() override { ++pastes; }
    void handleControllerEscapeAcknowledgement() override { ++acknowledgements; }
    int pastes = 0;
    int acknowledgements = 0;
};

class ControlledInputSessionControllerTest : public testing::Test {
  protected:
    static inline const SessionGeneration generation{11};

    void SetUp() override {
        previousMain = mainExecutorPtr();
        setMainExecutor(main);
        RuntimeSnapshot snapshot = RuntimeSnapshot::initial();
        snapshot.generation = generation;
        snapshot.role = SessionRole::controlled;
        snapshot.session = SessionState::connectingControlled;
        store = std::make_shared<RuntimeStore>(snapshot);
        create(false);
    }
    void TearDown() override {
        // What a stop left for the injector's queue (it holds the injector until it has run).
        injectorQueue->runPending();
        setMainExecutor(previousMain);
    }

    void create(bool loginWindowMode) {
        injector = InputInjector::create(
            loginWindowMode ? InputInjectionMode::loginWindow : InputInjectionMode::normal, poster,
            injectorQueue);
        controller = ControlledInputSessionController::create(store, loginWindowMode,
                                                              {server, injector, nullptr, probes, nullptr});
    }
    void start(SessionGeneration of = generation) {
        controller->start("10.77.0.2", "10.77.0.1", 5000, of);
        main->runPending();
        injectorQueue->runPending();
    }
    // As the server reports: on its queue, through the forwarder's main-thread task.
    void event(const Event& e, SessionGeneration of = generation) {
        server->eventHandler(e, of);
        main->runPending();
        injectorQueue->runPending();
    }
    void record(const InputPacket& packet, SessionGeneration of = generation) {
        server->recordHandler(packet, of);
        injectorQueue->runPending();
    }
    void ready() {
        event(Event::accepted("10.77.0.1"));
        event(Event::hello());
    }
    Status status() const { return {store->snapshot().network.input, store->snapshot().input}; }

    std::shared_ptr<ManualExecutor> main = std::make_shared<ManualExecutor>();
    std::shared_ptr<Executor> previousMain;
    std::shared_ptr<ManualExecutor> injectorQueue = std::make_shared<ManualExecutor>();
    std::shared_ptr<FakeInputEventPoster> poster = std::make_shared<FakeInputEventPoster>();
    std::shared_ptr<FakeInputServer> server = std::make_shared<FakeInputServer>();
    std::shared_ptr<FakePermissionProbes> probes = std::make_shared<FakePermissionProbes>();
    std::shared_ptr<RuntimeStore> store;
    std::shared_ptr<InputInjector> injector;
    std::shared_ptr<ControlledInputSessionController> controller;
};

TEST_F(ControlledInputSessionControllerTest, StartListensForTheExpectedPeerAndRecordsReachTheInjector) {
    LogCapture log(true);
    start();
    ASSERT_EQ(server->starts.size(), 1u);
    EXPECT_EQ(server->starts[0], (InputServerConfiguration{"10.77.0.2", "10.77.0.1", 5000, generation}));
    EXPECT_EQ(controller->activeGeneration(), generation);
    EXPECT_TRUE(controller->serverStarted());
    EXPECT_EQ(injector->activeGeneration(), generation);
    EXPECT_EQ(status(), Status(ChannelState::connecting, InputState::disconnected));
    EXPECT_EQ(store->snapshot().permission, PermissionState::granted);
    record({1, 30, 40, 0, 0});
    EXPECT_EQ(injector->lastPoint(), (Point{30, 40}));
    // Records of another generation are the injector's to drop.
    record({1, 50, 60, 0, 0}, SessionGeneration(10));
    EXPECT_EQ(injector->lastPoint(), (Point{30, 40}));
    // The server reads only while the injector has room for what one read may bring.
    ASSERT_TRUE(server->hasRoom);
    EXPECT_TRUE(server->hasRoom(InputServerService::maximumRecordsPerRead));
    for (size_t i = 0; i < InputInjector::maximumPendingRecords; ++i) {
        server->recordHandler({4, 0x1E, 0, 0x41, static_cast<int32_t>(i % 2)}, generation);
    }
    EXPECT_FALSE(server->hasRoom(1));
    injectorQueue->runPending();
    EXPECT_TRUE(server->hasRoom(InputServerService::maximumRecordsPerRead));
    EXPECT_THAT(log.messages("INPUT][SERVER"),
                ElementsAre("stop reason=replace controlled input session",
                            "start generation=11 local=10.77.0.2:5000 peer=10.77.0.1 cursor_in_video=0"));
}

TEST_F(ControlledInputSessionControllerTest, ServerEventsPublishTheInputState) {
    start();
    LogCapture log(true);
    struct Step {
        const char* name;
        Event event;
        Status expected;
        bool accepted, hello;
    };
    const std::vector<Step> steps = {
        {"listening",
         Event::listening("10.77.0.2", 5000),
         {ChannelState::connecting, InputState::disconnected},
         false,
         false},
        {"retrying",
         Event::retrying("bind failed"),
         {ChannelState::connecting, InputState::disconnected},
         false,
         false},
        {"accepted",
         Event::accepted("10.77.0.1"),
         {ChannelState::connecting, InputState::disconnected},
         true,
         false},
        {"hello with input control", Event::hello(), {ChannelState::connected, InputState::tcp}, true, true},
        {"a stranger changes nothing",
         Event::rejectedPeer("10.9.9.9"),
         {ChannelState::connected, InputState::tcp},
         true,
         true},
        {"peer closed",
         Event::peerClosed("peer closed"),
         {ChannelState::connecting, InputState::disconnected},
         false,
         false},
        {"error",
         Event::error("Invalid input stream: Input packet received before HELLO"),
         {ChannelState::error, InputState::error},
         false,
         false},
    };
    for (const auto& step : steps) {
        event(step.event);
        EXPECT_EQ(status(), step.expected) << step.name;
        EXPECT_EQ(controller->clientAccepted(), step.accepted) << step.name;
        EXPECT_EQ(controller->helloReceived(), step.hello) << step.name;
    }
    EXPECT_EQ(store->snapshot().message, "Invalid input stream: Input packet received before HELLO");
    event(Event::stopped());
    EXPECT_FALSE(controller->serverStarted());
    EXPECT_THAT(log.messages("INPUT][SERVER"),
                ElementsAre("listening generation=11 local=10.77.0.2:5000",
                            "retrying generation=11 reason=bind failed",
                            "accepted generation=11 peer=10.77.0.1", "HELLO generation=11 peer=10.77.0.1",
                            "rejected unexpected peer=10.9.9.9 expected=10.77.0.1",
                            "peer closed generation=11 reason=peer closed",
                            "generation=11 Invalid input stream: Input packet received before HELLO"));

    // Events of another generation, of another role in the store, or after a stop are ignored.
    const Status before = status();
    event(Event::hello(), SessionGeneration(10));
    store->set(&RuntimeSnapshot::role, SessionRole::controller);
    event(Event::accepted("10.77.0.1"));
    EXPECT_FALSE(controller->clientAccepted());
    store->set(&RuntimeSnapshot::role, SessionRole::controlled);
    controller->stop("session disconnect", false);
    log.clear();
    event(Event::rejectedPeer("10.9.9.9"));
    EXPECT_EQ(status(), before);
    EXPECT_THAT(log.messages("INPUT][SERVER"), IsEmpty());
}

TEST_F(ControlledInputSessionControllerTest, AConnectionEndingOrReplacedReleasesWhatTheInjectorHolds) {
    start();
    ready();
    record({4, 0x2A, 0, 0xA0, 1});  // Shift
    record({2, 0, 0, 0, 1});        // left button
    EXPECT_THAT(injector->pressedKeys(), ElementsAre(56));
    poster->take();
    LogCapture log(true);
    event(Event::accepted("10.77.0.1"));
    EXPECT_THAT(injector->pressedKeys(), IsEmpty());
    EXPECT_THAT(injector->pressedButtons(), IsEmpty());
    EXPECT_EQ(poster->take().size(), 2u);
    EXPECT_TRUE(log.contains("release all reason=replace Windows input connection keys=1"));
    event(Event::hello());
    record({4, 0x1E, 0, 0x41, 1});
    event(Event::peerClosed("recv failed errno=104"));
    EXPECT_THAT(injector->pressedKeys(), IsEmpty());
    EXPECT_TRUE(log.contains("release all reason=Windows input peer closed keys=1"));

    // A new session releases too, and the old generation's events are ignored afterwards.
    event(Event::hello());
    record({4, 0x1E, 0, 0x41, 1});
    store->set(&RuntimeSnapshot::generation, SessionGeneration(12));
    start(SessionGeneration(12));
    EXPECT_THAT(injector->pressedKeys(), IsEmpty());
    event(Event::accepted("10.77.0.1"), generation);
    EXPECT_FALSE(controller->clientAccepted());
    EXPECT_EQ(controller->activeGeneration(), SessionGeneration(12));
}

TEST_F(ControlledInputSessionControllerTest,
       WithoutInputControlTheUserIsToldAndTheStateFollowsWithinASecond) {
    probes->inputControl = false;
    LogCapture log(true);
    // The texts name the controller as the person knows it.
    store->mutate([](RuntimeSnapshot& s) { s.peer.name = "studio-pc"; });
    const std::string required =
        "Input control permission is required for studio-pc to control this computer: Kavro needs the X "
        "display with its XTEST and XInputExtension extensions.";
    start();
    EXPECT_EQ(store->snapshot().permission, PermissionState::required);
    EXPECT_EQ(store->snapshot().message, required);
    EXPECT_TRUE(log.contains("requesting Accessibility permission once for this launch"));

    // Granted before the hello: the required-message becomes the ready-message.
    probes->inputControl = true;
    main->advance(1.0);
    EXPECT_EQ(store->snapshot().permission, PermissionState::granted);
    EXPECT_EQ(status(), Status(ChannelState::connecting, InputState::disconnected));
    ready();
    EXPECT_EQ(status(), Status(ChannelState::connected, InputState::tcp));
    EXPECT_EQ(store->snapshot().message, "Keyboard and mouse control from studio-pc is ready.");

    // Taken away while ready: error with the settings hint; given back: tcp, and the hint stays.
    probes->inputControl = false;
    main->advance(1.0);
    EXPECT_EQ(status(), Status(ChannelState::connected, InputState::error));
    EXPECT_EQ(store->snapshot().permission, PermissionState::required);
    EXPECT_EQ(store->snapshot().message, ControlledInputSessionController::permissionMissingMessage);
    probes->inputControl = true;
    main->advance(1.0);
    EXPECT_EQ(status(), Status(ChannelState::connected, InputState::tcp));
    EXPECT_EQ(store->snapshot().message, ControlledInputSessionController::permissionMissingMessage);

    // The request is made once per process; the message at every untrusted start.
    probes->inputControl = false;
    store->apply(RuntimeUpdate::message("something else"));
    start();
    EXPECT_EQ(store->snapshot().message, required);
    EXPECT_EQ(log.count("requesting Accessibility permission once for this launch"), 1u);
    // A stop ends the timer.
    controller->stop("session disconnect", true);
    store->apply(RuntimeUpdate::message("quiet"));
    main->advance(5.0);
    EXPECT_EQ(store->snapshot().message, "quiet");
    EXPECT_EQ(status(), Status(ChannelState::disconnected, InputState::disconnected));
}

TEST_F(ControlledInputSessionControllerTest, AddressesOutsideTheLinkStartNothing) {
    start();
    LogCapture log(true);
    store->set(&RuntimeSnapshot::input, InputState::tcp);
    controller->start("192.168.1.2", "10.77.0.1", 5000, generation);
    injectorQueue->runPending();
    EXPECT_EQ(server->starts.size(), 1u);
    EXPECT_EQ(server->stops, 2);
    EXPECT_FALSE(controller->activeGeneration());
    EXPECT_FALSE(injector->activeGeneration());
    // The stop of a start publishes nothing.
    EXPECT_EQ(store->snapshot().input, InputState::tcp);
    EXPECT_THAT(log.messages("INPUT][SERVER"), ElementsAre("stop reason=replace controlled input session"));
    controller->stop("session disconnect", true);
    EXPECT_EQ(status(), Status(ChannelState::disconnected, InputState::disconnected));
}

TEST_F(ControlledInputSessionControllerTest, HooksCallTheirControllersOnTheMainThread) {
    auto target = std::make_shared<Target>();
    controller->attachFileTransferController(target);
    controller->attachDragDropController(target);
    start();
    ready();
    record({4, 0x1D, 0, 0xA2, 1});  // Control
    record({4, 0x2F, 0, 0x56, 1});  // V
    record({4, 0x01, 0, 0x1B, 1});  // Escape
    EXPECT_EQ(target->pastes, 0);   // not before the main thread runs
    main->runPending();
    EXPECT_EQ(target->pastes, 1);
    EXPECT_EQ(target->acknowledgements, 1);
    // Held weakly: a controller that is gone is not called.
    target.reset();
    record({4, 0x2F, 0, 0x56, 1});
    main->runPending();
}

TEST_F(ControlledInputSessionControllerTest, TheLoginWindowModeGrantsAtOnceAndIsReadyAtHello) {
    probes->inputControl = false;
    create(true);
    LogCapture log(true);
    start();
    EXPECT_EQ(controller->injectionMode(), InputInjectionMode::loginWindow);
    EXPECT_EQ(store->snapshot().permission, PermissionState::granted);
    EXPECT_TRUE(
        log.contains("LoginWindow input authorization uses root session injection; user Accessibility TCC "
                     "check bypassed"));
    event(Event::accepted("10.77.0.1"));
    event(Event::hello());
    EXPECT_EQ(status(), Status(ChannelState::connected, InputState::tcp));
    // No readiness timer in this mode.
    store->set(&RuntimeSnapshot::input, InputState::hid);
    main->advance(3.0);
    EXPECT_EQ(store->snapshot().input, InputState::hid);
}

}  // namespace
}  // namespace kavro::test
