// Drag and drop on virtual time: the main thread is a manual executor, the
// event tap and the catch window are fakes the test drives, and the file
// transfer is a stand-in whose offer preparations the test completes, so
// every threshold, window, timeout and packet can be checked in order.
#include <gtest/gtest.h>

#include "base/Text.h"
#include "support/LogCapture.h"
#include "support/ManualExecutor.h"
#include "support/TemporaryDirectory.h"
#include "support/fakes/FakeDragCapturePanel.h"
#include "support/fakes/FakeDragEventTap.h"
#include "transfer/dragdrop/DragDropSessionController.h"

namespace kavro::test {
namespace {

using Kind = platform::InjectedDragGestureEvent::Kind;

class FakeDragDropFileTransfer final : public DragDropFileTransfer {
  public:
    struct Preparation {
        std::vector<std::string> urls;
        std::function<void(const PreparedFileOfferResult&)> completion;
    };
    bool isAvailable() const override { return available; }
    void prepareOffer(const std::vector<std::string>& urls,
                      std::function<void(const PreparedFileOfferResult&)> completion) override {
        preparations.push_back({urls, std::move(completion)});
    }
    void noteOfferSent(const HTTPFileBeginPayload& payload, const std::string& source) override {
        notedSent.push_back(std::to_string(payload.transferID) + " " + source);
    }
    void handleHTTPFileBegin(const Bytes& payload, const std::string& folder,
                             const std::string& source) override {
        intakes.push_back(std::string(payload.begin(), payload.end()) + "|" + folder + "|" + source);
    }
    std::string incomingFilesFolder() override { return "/home/u/Desktop"; }

    bool available = true;
    std::vector<Preparation> preparations;
    std::vector<std::string> notedSent;
    std::vector<std::string> intakes;
};

struct Packet {
    ClipboardMessageType type;
    uint64_t transferID;
    uint64_t totalSize;
    Bytes payload;
};

HTTPFileBeginPayload beginPayload(uint64_t id, uint64_t total = 1234) {
    HTTPFileBeginPayload payload;
    payload.transferID = id;
    payload.direction = FileTransferDirection::localToRemote;
    payload.totalBytes = total;
    payload.itemCount = 2;
    payload.httpPort = 40000;
    payload.displayName = "a.txt";
    payload.manifestURL = "http://10.1.0.2:40000/manifest?id=" + std::to_string(id);
    return payload;
}

Bytes dragInfo(uint64_t dragID, int64_t count = 2, bool withPayload = true) {
    const std::string text = beginPayload(2600001).encodedText();
    RemoteDragInfo info{dragID, count,          1234,
                        false,  "a.txt\nb.txt", withPayload ? Bytes(text.begin(), text.end()) : Bytes{}};
    return encodeRemoteDragInfo(info);
}

PreparedFileOfferResult preparedOffer(uint64_t id, std::vector<std::string> sources) {
    return {PreparedFileOffer{id, beginPayload(id), std::move(sources)}, std::nullopt};
}

class DragDropSessionControllerTest : public testing::Test {
  protected:
    void SetUp() override {
        folder.write("a.txt", "alpha");
        folder.write("b.txt", "beta");
        folder.write("dir/c.txt", "gamma");
        store->set(&RuntimeSnapshot::generation, generation);
        DragDropServices services;
        services.makeEventTap = [this] { return std::make_unique<FakeDragEventTap>(tap); };
        services.makeCapturePanel = [this] { return panel; };
        controller = DragDropSessionController::create(store, bridge, services);
        controller->setFileTransferController(transfer);
        controller->setPacketSender([this](ClipboardMessageType type, uint64_t id, uint64_t total, uint64_t,
                                           uint32_t, Bytes payload) {
            packets.push_back({type, id, total, std::move(payload)});
            return true;
        });
        controller->setWindowsRemoteDragAcknowledger([this] {
            ++acknowledgements;
            return acknowledgementSucceeds;
        });
    }
    void TearDown() override { controller.reset(); }

    void startAs(SessionRole role) {
        controller->start(role, generation);
        main->runPending();
    }
    std::string url(const std::string& relative) const { return fileURI(folder.file(relative)); }
    // What the tap's thread reports; the main thread then handles it.
    void tapEvent(Kind kind, double x, double y, bool injected = true) {
        ASSERT_TRUE(tap->handler);
        tap->handler({kind, {x, y}, ""}, injected);
        main->runPending();
    }
    std::optional<std::string> overlay() const { return controller->overlayText.get(); }
    LocalDragPhase phase() const { return store->snapshot().localDrag.phase; }

    // A controller gesture on the remote picture that the peer announces as drag id `id`.
    void dragOutAnnounced(uint64_t id) {
        controller->beginControllerGesture(true);
        controller->handleRemoteDragInfo(dragInfo(id));
    }

    ScopedManualMainExecutor main;
    LogCapture log{true};
    TemporaryDirectory folder;
    const SessionGeneration generation{41};
    std::shared_ptr<RuntimeStore> store = std::make_shared<RuntimeStore>();
    std::shared_ptr<VirtualScreenFileDragBridge> bridge = std::make_shared<VirtualScreenFileDragBridge>();
    std::shared_ptr<FakeDragEventTap::State> tap = std::make_shared<FakeDragEventTap::State>();
    std::shared_ptr<FakeDragCapturePanel> panel = std::make_shared<FakeDragCapturePanel>();
    std::shared_ptr<FakeDragDropFileTransfer> transfer = std::make_shared<FakeDragDropFileTransfer>();
    std::shared_ptr<DragDropSessionController> controller;
    std::vector<Packet> packets;
    int acknowledgements = 0;
    bool acknowledgementSucceeds = true;
};

// MARK: session

TEST_F(DragDropSessionControllerTest, StartAndStopFollowTheSession) {
    EXPECT_TRUE(log.lines().empty());
    EXPECT_EQ(controller->nextDragID(), 7200001u);

    startAs(SessionRole::controlled);
    EXPECT_TRUE(controller->isEventMonitorRunning());
    EXPECT_TRUE(log.contains("session start generation=41 role=CONTROLLED"));

    // A second start stops the first: monitor replaced, window hidden with the stop reason.
    controller->controlledCaptureWindow().show(3, 100, 100);
    const SessionGeneration next{42};
    store->set(&RuntimeSnapshot::generation, next);
    controller->start(SessionRole::controller, next);
    EXPECT_EQ(tap->starts, 2);
    EXPECT_EQ(tap->stops, 1);
    EXPECT_TRUE(log.contains("hide seq=3 reason=session-stop:replace drag/drop session"));
    EXPECT_FALSE(controller->pendingRemoteDrag());

    // Stop with an idle local drag state writes no LOCAL_STATE line.
    log.clear();
    controller->stop("clipboard/session stop");
    EXPECT_EQ(log.messages("DRAG][LOCAL_STATE").size(), 0u);
    EXPECT_TRUE(log.contains("session stop reason=clipboard/session stop"));
    EXPECT_FALSE(controller->isEventMonitorRunning());
    EXPECT_EQ(controller->role(), SessionRole::none);

    // Role none runs no monitor; its entry points do nothing.
    controller->start(SessionRole::none, next);
    EXPECT_EQ(tap->starts, 2);
    controller->beginControllerGesture(true);
    EXPECT_EQ(controller->controllerGestureID(), 0u);
}

TEST_F(DragDropSessionControllerTest, MonitorThatCannotStartShowsTheErrorPhase) {
    tap->startSucceeds = false;
    startAs(SessionRole::controlled);
    EXPECT_FALSE(controller->isEventMonitorRunning());
    EXPECT_EQ(phase(), LocalDragPhase::error);
    EXPECT_EQ(store->snapshot().localDrag.source, "X11 event tap unavailable");
    EXPECT_TRUE(log.contains("event monitor start generation=41 ok=0"));
}

TEST_F(DragDropSessionControllerTest, PublishedLocalDragStateNamesFolderAndFirstPath) {
    startAs(SessionRole::controlled);
    struct Case {
        std::vector<std::string> urls;
        std::string expected;
        bool hasFolder;
    };
    const std::vector<Case> cases = {
        {{url("a.txt"), url("b.txt"), url("dir"), url("a.txt"), url("b.txt")},
         "count=5 bytes=9 folder=1 reason=r first=" + folder.file("a.txt") + " source=s",
         true},
        {{}, "count=0 bytes=9 folder=0 reason=r first=- source=s", false},
    };
    for (const auto& c : cases) {
        log.clear();
        controller->publishLocalDragState(LocalDragPhase::captured, c.urls, 9, "s", "r");
        EXPECT_EQ(store->snapshot().localDrag.hasFolder, c.hasFolder);
        EXPECT_EQ(log.messages("DRAG][LOCAL_STATE"),
                  std::vector<std::string>{"phase=captured active=1 " + c.expected});
    }
    controller->resetLocalDragState("done");
    EXPECT_EQ(store->snapshot().localDrag, LocalDragSnapshot::idle());
    EXPECT_TRUE(log.contains("phase=idle active=0 previous=captured count=0 reason=done"));
}

// MARK: controller side, drops onto the remote picture

TEST_F(DragDropSessionControllerTest, LocalFilesDroppedOnThePictureBecomeAnOffer) {
    startAs(SessionRole::controller);
    controller->updateLocalDragHover(true, true);
    EXPECT_EQ(overlay(), "释放以传输文件到远端");
    controller->updateLocalDragHover(true, false);
    EXPECT_EQ(overlay(), "请拖到远程画面区域");
    controller->updateLocalDragHover(false, false);
    EXPECT_EQ(overlay(), std::nullopt);

    // Outside the picture, or nothing dropped: refused.
    EXPECT_FALSE(controller->handleLocalFilesDropped({url("a.txt")}, std::nullopt));
    EXPECT_FALSE(controller->handleLocalFilesDropped({}, DragScreenPoint{5, 5}));
    EXPECT_EQ(log.count("rejected outside remote video or inactive session"), 2u);

    ASSERT_TRUE(controller->handleLocalFilesDropped(
        {"file://" + folder.path() + "/dir/../a.txt", url("b.txt")}, DragScreenPoint{5, 5}));
    ASSERT_EQ(transfer->preparations.size(), 1u);
    EXPECT_EQ(transfer->preparations[0].urls, (std::vector<std::string>{url("a.txt"), url("b.txt")}));
    transfer->preparations[0].completion(preparedOffer(2600001, transfer->preparations[0].urls));
    EXPECT_EQ(transfer->notedSent, std::vector<std::string>{"2600001 Mac Finder drop into remote video"});
    ASSERT_EQ(packets.size(), 1u);
    EXPECT_EQ(packets[0].type, ClipboardMessageType::httpFileBegin);
    EXPECT_EQ(packets[0].transferID, 2600001u);
    EXPECT_EQ(packets[0].totalSize, 1234u);
    const std::string text = beginPayload(2600001).encodedText();
    EXPECT_EQ(packets[0].payload, Bytes(text.begin(), text.end()));
    EXPECT_TRUE(log.contains("HTTP begin sent transfer=2600001 items=2 total=1234"));

    // A failed preparation sends nothing; a result for an ended session is dropped.
    ASSERT_TRUE(controller->handleLocalFilesDropped({url("a.txt")}, DragScreenPoint{5, 5}));
    transfer->preparations[1].completion({std::nullopt, FileTransferFailure::invalidOffer()});
    EXPECT_TRUE(log.contains("prepare failed error=The remote file offer is invalid."));
    ASSERT_TRUE(controller->handleLocalFilesDropped({url("a.txt")}, DragScreenPoint{5, 5}));
    controller->stop("peer lost");
    transfer->preparations[2].completion(preparedOffer(2600003, {url("a.txt")}));
    EXPECT_EQ(packets.size(), 1u);
}

// MARK: controller side, drags out of the remote picture

TEST_F(DragDropSessionControllerTest, AnnouncementBeforeThePointerLeavesIsPulledAfterTheDrop) {
    startAs(SessionRole::controller);
    dragOutAnnounced(9);
    ASSERT_TRUE(controller->pendingRemoteDrag());
    EXPECT_FALSE(controller->pendingRemoteDrag()->armed);
    EXPECT_EQ(overlay(), std::nullopt);

    controller->handlePointerReturnedToMac("window edge");
    EXPECT_TRUE(controller->hasArmedPendingRemoteDrag());
    EXPECT_EQ(overlay(), "远程文件 2 项：在本地位置释放");
    EXPECT_EQ(store->snapshot().message, "远程拖出：2 项，在本地文件管理器或桌面位置释放");
    EXPECT_EQ(acknowledgements, 1);

    EXPECT_TRUE(controller->handleControllerMouseUp({700.9, 80.2}, false));
    EXPECT_EQ(acknowledgements, 1);  // one terminal release per pending drag
    EXPECT_FALSE(controller->pendingRemoteDrag());
    main->advance(0.079);
    EXPECT_TRUE(transfer->intakes.empty());
    main->advance(0.002);
    const std::string text = beginPayload(2600001).encodedText();
    EXPECT_EQ(transfer->intakes, std::vector<std::string>{text + "|/home/u/Desktop|remote drag drop id=9"});
    EXPECT_TRUE(log.contains("trigger id=9 target=/home/u/Desktop point=700,80"));
}

TEST_F(DragDropSessionControllerTest, AnnouncementTimingAfterTheMouseUp) {
    struct Case {
        double delay;
        bool dropped;
        std::string line;
    };
    const std::vector<Case> cases = {
        {0.2, true, "accept id=9 age_ms=200"},
        {0.5, false, "ignore orphan metadata without active controller gesture id=9"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.delay);
        transfer->intakes.clear();
        acknowledgements = 0;
        startAs(SessionRole::controller);
        controller->beginControllerGesture(true);
        controller->handlePointerReturnedToMac("edge");
        EXPECT_FALSE(controller->handleControllerMouseUp({10, 10}, false));
        EXPECT_TRUE(log.contains("mouse-up cached awaiting late metadata"));
        main->advance(c.delay);
        controller->handleRemoteDragInfo(dragInfo(9));
        EXPECT_TRUE(log.contains(c.line));
        main->advance(0.1);
        EXPECT_EQ(transfer->intakes.size(), c.dropped ? 1u : 0u);
        EXPECT_EQ(acknowledgements, 1);  // the drop's terminal release, or the orphan's
        if (!c.dropped) {
            EXPECT_TRUE(log.contains("reason=orphan-offer id=9"));
        }
        controller->stop("next case");
    }
}

TEST_F(DragDropSessionControllerTest, DropInsideTheRemoteViewStaysOnThePeer) {
    startAs(SessionRole::controller);
    dragOutAnnounced(9);
    EXPECT_FALSE(controller->handleControllerMouseUp({10, 10}, true));
    EXPECT_FALSE(controller->pendingRemoteDrag());
    EXPECT_EQ(acknowledgements, 0);
    EXPECT_TRUE(log.contains(
        "id=9 action=preserve-Windows-drop ack=0 return_to_start=0 reason=mouse-up-inside-remoteview"));

    // Within 0.8 s of that mouse-up any announcement is a drop completed on the peer; the same id within 2 s
    // too.
    main->advance(0.5);
    controller->handleRemoteDragInfo(dragInfo(10));
    EXPECT_TRUE(
        log.contains("id=10 action=preserve-Windows-drop ack=0 return_to_start=0 reason=late-offer-after"));
    main->advance(1.0);
    controller->handleRemoteDragInfo(dragInfo(10));
    EXPECT_TRUE(log.contains("ignore duplicate metadata after Windows-internal drop id=10"));
    EXPECT_FALSE(controller->pendingRemoteDrag());
    EXPECT_EQ(acknowledgements, 0);
}

TEST_F(DragDropSessionControllerTest, DuplicateAndInvalidAnnouncements) {
    startAs(SessionRole::controller);
    dragOutAnnounced(9);
    controller->handleRemoteDragInfo(dragInfo(9));
    EXPECT_TRUE(log.contains("ignore duplicate pending drag id=9"));
    controller->handlePointerReturnedToMac("edge");
    EXPECT_TRUE(controller->handleControllerMouseUp({10, 10}, false));
    // Again within 0.8 s of being consumed: ignored, and the peer's drag is ended once more.
    controller->beginControllerGesture(false);
    main->advance(0.3);
    controller->handleRemoteDragInfo(dragInfo(9));
    EXPECT_TRUE(log.contains("ignore duplicate consumed drag id=9"));
    EXPECT_EQ(acknowledgements, 2);

    struct Case {
        Bytes payload;
        std::string error;
    };
    const std::vector<Case> cases = {
        {dragInfo(11, 0), "remote drag count must be positive"},
        {dragInfo(0), "remote drag metadata missing HTTP payload"},
        {dragInfo(11, 2, false), "remote drag metadata missing HTTP payload"},
    };
    for (const auto& c : cases) {
        log.clear();
        controller->handleRemoteDragInfo(c.payload);
        const auto errors = log.messages("DRAG][REMOTE", "ERROR");
        ASSERT_EQ(errors.size(), 1u);
        EXPECT_NE(errors[0].find(c.error), std::string::npos) << errors[0];
    }
}

TEST_F(DragDropSessionControllerTest, PendingDragExpiresCancelsAndGoesStale) {
    struct Case {
        std::string name;
        std::function<void()> act;
        int acknowledgements;
        std::string message;
    };
    const std::vector<Case> cases = {
        {"expiry", [this] { main->advance(15.0); }, 1, "远程拖出已过期"},
        {"expiry after the peer's drag ended",
         [this] {
             controller->handlePointerReturnedToMac("edge");
             main->advance(15.0);
         },
         1, "远程拖出已过期"},
        {"escape", [this] { controller->cancelGesture("escape", true); }, 1, "远程拖出已取消"},
        {"new gesture", [this] { controller->beginControllerGesture(true); }, 1, ""},
        {"peer lost", [this] { controller->stop("clipboard/session stop"); }, 0, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        startAs(SessionRole::controller);
        store->apply(RuntimeUpdate::message(""));
        acknowledgements = 0;
        dragOutAnnounced(9);
        main->advance(14.9);
        ASSERT_TRUE(controller->pendingRemoteDrag());
        c.act();
        main->advance(20);
        EXPECT_FALSE(controller->pendingRemoteDrag());
        EXPECT_EQ(overlay(), std::nullopt);
        EXPECT_EQ(acknowledgements, c.acknowledgements);
        EXPECT_EQ(store->snapshot().message, c.message);
        EXPECT_TRUE(transfer->intakes.empty());
    }
}

TEST_F(DragDropSessionControllerTest, StaleAnnouncementOfAnotherGesture) {
    startAs(SessionRole::controller);
    controller->beginControllerGesture(true);
    controller->handleRemoteDragInfo(dragInfo(9));
    // The mouse-up's record is the only tie left once the flags are cleared by the view.
    controller->clearControllerGestureFlags();
    controller->beginControllerGesture(false);
    EXPECT_FALSE(controller->pendingRemoteDrag());  // cancelled by the new gesture
    controller->beginControllerGesture(true);
    controller->handleRemoteDragInfo(dragInfo(12));
    ASSERT_TRUE(controller->pendingRemoteDrag());
    // A gesture that somehow advanced while the drag was pending is stale at mouse-up.
    controller->clearControllerGestureFlags();
    controller->beginControllerGesture(true);
    EXPECT_FALSE(controller->pendingRemoteDrag());
}

TEST_F(DragDropSessionControllerTest, OtherRolesIgnoreTheControllerOperations) {
    for (SessionRole role : {SessionRole::controlled, SessionRole::none}) {
        controller->start(role, generation);
        controller->beginControllerGesture(true);
        controller->handlePointerReturnedToMac("edge");
        controller->updateLocalDragHover(true, true);
        EXPECT_EQ(overlay(), std::nullopt);
        EXPECT_FALSE(controller->isPointInsideRemoteVideo(DragScreenPoint{1, 1}));
        EXPECT_FALSE(controller->handleControllerMouseUp({1, 1}, false));
        controller->handleRemoteDragInfo(dragInfo(9));
        EXPECT_FALSE(controller->pendingRemoteDrag());
        EXPECT_EQ(controller->controllerGestureID(), 0u);
    }
    EXPECT_EQ(log.count("ignored metadata while not controller"), 2u);
}

// MARK: controlled side, the source watcher

TEST_F(DragDropSessionControllerTest, CatchWindowAppearsAtEightPointsAndFollowsThePointer) {
    startAs(SessionRole::controlled);
    tapEvent(Kind::leftDown, 100, 100);
    tapEvent(Kind::leftDragged, 107.9, 100);
    EXPECT_FALSE(panel->visible);
    tapEvent(Kind::leftUp, 107.9, 100);
    EXPECT_EQ(phase(), LocalDragPhase::idle);
    main->advance(1.99);
    EXPECT_TRUE(controller->controlledGesture());
    main->advance(0.01);
    EXPECT_FALSE(controller->controlledGesture());
    EXPECT_TRUE(log.contains("gesture cleanup seq=1 published=0"));

    tapEvent(Kind::leftDown, 100, 100);
    tapEvent(Kind::leftDragged, 108, 100);
    EXPECT_TRUE(panel->visible);
    EXPECT_EQ(panel->originX, 94);
    EXPECT_EQ(panel->originY, 86);
    EXPECT_EQ(phase(), LocalDragPhase::scanning);
    EXPECT_TRUE(log.contains("show seq=2 size=28x28 alpha=0.02 point=108,100"));
    tapEvent(Kind::leftDragged, 150, 120);
    EXPECT_EQ(panel->originX, 136);
    EXPECT_EQ(panel->originY, 106);
    EXPECT_EQ(panel->fronts, 1);
}

TEST_F(DragDropSessionControllerTest, CatchWindowWithdrawnAfterTimeAndTravelWithoutFiles) {
    startAs(SessionRole::controlled);
    tapEvent(Kind::leftDown, 0, 0);
    tapEvent(Kind::leftDragged, 10, 0);
    // 900 points of travel within 0.65 s keep the window.
    for (int i = 0; i < 3; ++i) {
        tapEvent(Kind::leftDragged, 310, 0);
        tapEvent(Kind::leftDragged, 10, 0);
    }
    main->advance(0.5);
    tapEvent(Kind::leftDragged, 20, 0);
    EXPECT_TRUE(panel->visible);
    main->advance(0.25);
    tapEvent(Kind::leftDragged, 30, 0);
    EXPECT_FALSE(panel->visible);
    EXPECT_EQ(phase(), LocalDragPhase::noSelection);
    EXPECT_EQ(
        log.count("capture window expired seq=1 elapsed_ms=750 travel=1820 min_ms=650 travel_limit=900"), 1u)
        << testing::PrintToString(log.messages("DRAG][SOURCE_MON"));
    tapEvent(Kind::leftDragged, 500, 0);
    EXPECT_FALSE(panel->visible);
    EXPECT_EQ(log.count("capture window expired"), 1u);
}

TEST_F(DragDropSessionControllerTest, CaughtFilesAreAnnouncedAndAcknowledged) {
    startAs(SessionRole::controlled);
    tapEvent(Kind::leftDown, 100, 100);
    tapEvent(Kind::leftDragged, 120, 100);
    panel->drag("entered", {url("a.txt"), "file:///nonexistent/x", url("dir")});
    panel->drag("updated", {url("a.txt")});
    main->runPending();
    EXPECT_EQ(log.count("files captured seq=1 stage=entered count=2"), 1u);
    EXPECT_FALSE(panel->visible);
    EXPECT_EQ(phase(), LocalDragPhase::preparing);
    ASSERT_EQ(transfer->preparations.size(), 1u);
    EXPECT_EQ(transfer->preparations[0].urls, (std::vector<std::string>{url("a.txt"), url("dir")}));

    transfer->preparations[0].completion(preparedOffer(2600001, transfer->preparations[0].urls));
    EXPECT_EQ(phase(), LocalDragPhase::ready);
    ASSERT_EQ(packets.size(), 1u);
    EXPECT_EQ(packets[0].type, ClipboardMessageType::remoteDragInfo);
    EXPECT_EQ(packets[0].transferID, 7200001u);
    const RemoteDragInfo info = decodeRemoteDragInfo(packets[0].payload);
    EXPECT_EQ(info.dragID, 7200001u);
    EXPECT_EQ(info.count, 2);
    EXPECT_TRUE(info.hasFolder);
    EXPECT_EQ(info.detail, "a.txt\ndir");
    const std::string text = beginPayload(2600001).encodedText();
    EXPECT_EQ(info.httpBeginPayload, Bytes(text.begin(), text.end()));

    tapEvent(Kind::leftUp, 300, 100);
    EXPECT_EQ(phase(), LocalDragPhase::waitingAck);
    main->advance(1.0);
    controller->handleControllerEscapeAcknowledgement();
    EXPECT_EQ(phase(), LocalDragPhase::idle);
    EXPECT_FALSE(controller->controlledGesture());
    EXPECT_TRUE(log.contains("controller ESC acknowledgement cleared local drag state"));
    main->advance(5);
    EXPECT_EQ(log.count("gesture cleanup"), 0u);

    // Without the acknowledgement the announced gesture is cleaned 3 s after the release.
    tapEvent(Kind::leftDown, 100, 100);
    tapEvent(Kind::leftDragged, 120, 100);
    panel->drag("entered", {url("b.txt")});
    main->runPending();
    transfer->preparations[1].completion(preparedOffer(2600002, transfer->preparations[1].urls));
    EXPECT_EQ(decodeRemoteDragInfo(packets[1].payload).dragID, 7200002u);
    tapEvent(Kind::leftUp, 120, 100);
    main->advance(2.99);
    EXPECT_TRUE(controller->controlledGesture());
    main->advance(0.01);
    EXPECT_TRUE(log.contains("gesture cleanup seq=2 published=1"));
    EXPECT_TRUE(log.contains("reason=controller-ack-timeout"));
}

TEST_F(DragDropSessionControllerTest, LateFailedAndForeignCaptures) {
    startAs(SessionRole::controlled);
    // Files after the release by more than 0.65 s: not announced.
    tapEvent(Kind::leftDown, 100, 100);
    tapEvent(Kind::leftDragged, 120, 100);
    tapEvent(Kind::leftUp, 120, 100);
    main->advance(0.7);
    controller->handleCaptureWindowFiles(1, {url("a.txt")});
    EXPECT_TRUE(log.contains("skip stale ended gesture seq=1"));
    EXPECT_EQ(phase(), LocalDragPhase::idle);
    EXPECT_TRUE(transfer->preparations.empty());

    // A failed offer shows the error for 2 s.
    tapEvent(Kind::leftDown, 100, 100);
    tapEvent(Kind::leftDragged, 120, 100);
    controller->handleCaptureWindowFiles(2, {url("a.txt")});
    transfer->preparations[0].completion({std::nullopt, FileTransferFailure::invalidOffer()});
    EXPECT_EQ(phase(), LocalDragPhase::error);
    main->advance(2.0);
    EXPECT_EQ(phase(), LocalDragPhase::idle);
    EXPECT_TRUE(packets.empty());

    // A completion for a replaced gesture does nothing.
    tapEvent(Kind::leftDown, 100, 100);
    tapEvent(Kind::leftDragged, 120, 100);
    controller->handleCaptureWindowFiles(3, {url("a.txt")});
    tapEvent(Kind::leftDown, 200, 200);
    transfer->preparations[1].completion(preparedOffer(2600002, {url("a.txt")}));
    EXPECT_TRUE(packets.empty());

    // Files for another gesture hide the window.
    controller->handleCaptureWindowFiles(99, {url("a.txt")});
    EXPECT_TRUE(log.contains("reason=stale-or-inactive-capture") || !panel->visible);

    // Physical input on the controlled machine is not watched.
    log.clear();
    tapEvent(Kind::leftDown, 5, 6, false);
    tapEvent(Kind::leftDragged, 50, 6, false);
    EXPECT_TRUE(
        log.contains("ignore local physical source gesture point=5,6 "
                     "reason=controlled-endpoint-requires-remote-injected-input"));
    EXPECT_FALSE(panel->visible);
}

TEST_F(DragDropSessionControllerTest, ControllerWatchesItsOwnMouseOnlyInVirtualScreenMode) {
    for (VirtualScreenState state : {VirtualScreenState::disabled, VirtualScreenState::right}) {
        store->set(&RuntimeSnapshot::virtualScreen, state);
        startAs(SessionRole::controller);
        tapEvent(Kind::leftDown, 100, 100, false);
        EXPECT_TRUE(bridge->flags().physicalLeftButtonDown);
        tapEvent(Kind::leftDragged, 150, 100, false);
        EXPECT_EQ(panel->visible, state != VirtualScreenState::disabled);
        tapEvent(Kind::leftUp, 150, 100, false);
        EXPECT_EQ(bridge->flags(), VirtualScreenFileDragBridge::Flags{});
    }
}

// MARK: virtual screen

TEST_F(DragDropSessionControllerTest, FileDragAcrossTheVirtualScreenEdge) {
    store->set(&RuntimeSnapshot::virtualScreen, VirtualScreenState::right);
    startAs(SessionRole::controller);
    std::vector<bool> finished;
    auto finish = [&finished](bool success) { finished.push_back(success); };

    controller->handleVirtualScreenEntered({1279, 300}, {0, 300});
    EXPECT_TRUE(log.contains("entry ignored because no captured local file drag"));

    tapEvent(Kind::leftDown, 1000, 300, false);
    tapEvent(Kind::leftDragged, 1100, 300, false);
    panel->drag("entered", {url("a.txt")});
    main->runPending();
    EXPECT_TRUE(bridge->flags().candidateAvailable);
    EXPECT_TRUE(transfer->preparations.empty());  // the controller announces nothing

    controller->handleVirtualScreenEntered({1279.6, 300}, {0, 310.2});
    EXPECT_FALSE(bridge->flags().candidateAvailable);
    EXPECT_EQ(phase(), LocalDragPhase::idle);
    EXPECT_TRUE(log.contains("entered seq=1 count=1 local=1279,300 remote=0,310"));
    controller->handleVirtualScreenReturned("return edge");
    EXPECT_TRUE(log.contains("returned seq=1 reason=return edge"));
    controller->handleVirtualScreenEntered({1279, 300}, {0, 300});
    tapEvent(Kind::leftUp, 1279, 300, false);  // recorded only

    controller->handleVirtualScreenRemoteRelease({40, 50}, finish);
    main->advance(0.259);
    EXPECT_TRUE(transfer->preparations.empty());
    main->advance(0.001);
    ASSERT_EQ(transfer->preparations.size(), 1u);
    transfer->preparations[0].completion(preparedOffer(2600001, {url("a.txt")}));
    EXPECT_EQ(finished, std::vector<bool>{true});
    ASSERT_EQ(packets.size(), 1u);
    EXPECT_EQ(packets[0].type, ClipboardMessageType::httpFileBegin);
    EXPECT_EQ(transfer->notedSent, std::vector<std::string>{"2600001 Mac Finder drag across virtual screen"});

    // Reported twice: the second is refused.
    controller->handleVirtualScreenRemoteRelease({40, 50}, finish);
    EXPECT_EQ(finished, (std::vector<bool>{true, false}));
    EXPECT_TRUE(log.contains("release ignored because virtual file gesture is unavailable"));
}

TEST_F(DragDropSessionControllerTest, VirtualScreenReleaseFailsOnceWhateverGoesWrong) {
    struct Case {
        std::string name;
        std::function<void()> betweenReleaseAndOffer;
        bool completeWithFailure;
    };
    const std::vector<Case> cases = {
        {"session stops within the 260 ms", [this] { controller->stop("peer lost"); }, false},
        {"no file transfer", [this] { transfer->available = false; }, false},
        {"preparation fails", [] {}, true},
    };
    // The session ends while the offer is being prepared: the file transfer drops the completion unrun.
    const Case droppedCompletion{"session ends while preparing", [] {}, false};
    auto all = cases;
    all.push_back(droppedCompletion);
    for (const auto& c : all) {
        SCOPED_TRACE(c.name);
        transfer->available = true;
        transfer->preparations.clear();
        store->set(&RuntimeSnapshot::virtualScreen, VirtualScreenState::right);
        startAs(SessionRole::controller);
        tapEvent(Kind::leftDown, 1000, 300, false);
        tapEvent(Kind::leftDragged, 1100, 300, false);
        panel->drag("entered", {url("a.txt")});
        main->runPending();
        controller->handleVirtualScreenEntered({1279, 300}, {0, 300});
        std::vector<bool> finished;
        controller->handleVirtualScreenRemoteRelease({1, 1},
                                                     [&finished](bool ok) { finished.push_back(ok); });
        c.betweenReleaseAndOffer();
        main->advance(0.3);
        if (c.completeWithFailure) {
            ASSERT_EQ(transfer->preparations.size(), 1u);
            transfer->preparations[0].completion({std::nullopt, FileTransferFailure::invalidOffer()});
        }
        if (c.name == droppedCompletion.name) {
            ASSERT_EQ(transfer->preparations.size(), 1u);
            controller->stop("peer lost");
            transfer->preparations.clear();
        }
        main->runPending();
        EXPECT_EQ(finished, std::vector<bool>{false});
        EXPECT_TRUE(packets.empty());
    }
}

// MARK: catch window

TEST_F(DragDropSessionControllerTest, CatchWindowCapturesOncePerArmedSequence) {
    std::vector<std::pair<uint64_t, size_t>> captured;
    auto fake = std::make_shared<FakeDragCapturePanel>();
    ControlledFileDragCaptureWindow window(
        fake, [&captured](uint64_t sequence, const std::vector<std::string>& urls) {
            captured.emplace_back(sequence, urls.size());
        });
    window.hide("nothing shown");
    EXPECT_TRUE(log.lines().empty());

    window.show(0, 50, 50);  // shows where it was, captures nothing
    fake->drag("entered", {url("a.txt")});
    main->runPending();
    EXPECT_TRUE(captured.empty());

    window.show(4, 50, 50);
    fake->drag("entered", {"https://example.org/a.txt"});
    fake->drag("updated", {"text/plain"});
    fake->drag("updated", {url("a.txt"), url("b.txt")});
    fake->drag("perform", {url("a.txt")});
    main->runPending();
    EXPECT_EQ(captured, (std::vector<std::pair<uint64_t, size_t>>{{4, 2}}));
    EXPECT_TRUE(log.contains("files captured seq=4 stage=updated count=2"));

    window.hide("left-up");
    window.show(5, 60, 60);
    fake->drag("entered", {url("b.txt")});
    main->runPending();
    EXPECT_EQ(captured.back(), (std::pair<uint64_t, size_t>{5, 1}));
    EXPECT_TRUE(log.contains("hide seq=4 reason=left-up"));
}

}  // namespace
}  // namespace kavro::test
