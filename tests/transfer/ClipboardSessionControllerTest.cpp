#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "runtime/Logger.h"
#include "support/LogCapture.h"
#include "support/ManualExecutor.h"
#include "support/fakes/FakePasteboard.h"
#include "transfer/ClipboardFakes.h"
#include "transfer/clipboard/ClipboardSessionController.h"
#include "transfer/images/PNGImage.h"
#include "wire/ClipboardPacket.h"
#include "wire/LittleEndian.h"

namespace kavro::test {
namespace {

using testing::ElementsAre;
using Event = ClipboardConnectionEvent;

const SessionGeneration generation(7);
const std::string marker = "type=11 id=0 total=22 flags=0 ROVU_CLIPFILE_CLEAR_V1";

Bytes text(std::string_view value) {
    return Bytes(value.begin(), value.end());
}

class ClipboardSessionTest : public testing::Test {
  protected:
    void SetUp() override {
        store->set(&RuntimeSnapshot::generation, generation);
        controller->setFileTransferController(transfer);
        controller->setDragDropController(dragDrop);
    }

    void start(SessionRole role = SessionRole::controller, bool isServer = false,
               const std::string& peer = "10.77.0.2") {
        controller->start(role, isServer, peer, "10.77.0.1", 5002, generation);
    }
    void startConnected() {
        start();
        event(Event::connected());
    }
    void event(const Event& e, SessionGeneration g = generation) { controller->handleTransportEvent(e, g); }
    void receive(ClipboardMessageType type, uint64_t id, uint32_t flags, Bytes payload,
                 SessionGeneration g = generation) {
        controller->handleReceivedPacket(ClipboardSessionController::prepareReceivedPacket(
            {clipboardPacket(type, id, std::move(payload), flags), g, nullptr}, *controller->pasteboard()));
    }
    // Another program copies; the next poll reports it.
    void copy(FakePasteboard::Content content) {
        pasteboard->copy(std::move(content));
        main->advance(PasteboardBridge::pollIntervalSeconds);
    }
    void copyText(const std::string& value) { copy({std::nullopt, std::nullopt, std::nullopt, value}); }
    std::vector<std::string> sent() {
        auto lines = transport->sentLines();
        transport->sent.clear();
        return lines;
    }
    ChannelState channel() const { return store->snapshot().network.clipboard; }
    ClipboardState clipboardState() const { return store->snapshot().clipboard; }

    ScopedManualMainExecutor main;
    LogCapture log{true};
    std::shared_ptr<RuntimeStore> store = std::make_shared<RuntimeStore>();
    std::shared_ptr<FakePasteboard> pasteboard = std::make_shared<FakePasteboard>();
    std::shared_ptr<FakeClipboardTransport> transport = std::make_shared<FakeClipboardTransport>();
    std::shared_ptr<FakeFileTransfer> transfer = std::make_shared<FakeFileTransfer>();
    std::shared_ptr<FakeDragDrop> dragDrop = std::make_shared<FakeDragDrop>();
    std::shared_ptr<ClipboardSessionController> controller =
        ClipboardSessionController::create(store, pasteboard, {transport, nullptr});
};

TEST_F(ClipboardSessionTest, AnAddressOutsideTheLinkStartsNothing) {
    for (const std::string peer : {"192.168.1.5", "11.0.0.2", ""}) {
        SCOPED_TRACE(peer);
        start(SessionRole::controlled, true, peer);
        EXPECT_FALSE(controller->activeGeneration());
        EXPECT_TRUE(controller->needsRestart(generation));
    }
    EXPECT_THAT(transport->calls, ElementsAre("stop", "stop", "stop"));
    EXPECT_FALSE(log.contains("session start"));
    EXPECT_FALSE(controller->pasteboard()->isStarted());
}

TEST_F(ClipboardSessionTest, StartAndStopFollowTheSession) {
    start(SessionRole::controlled, true);
    EXPECT_THAT(
        transfer->calls,
        ElementsAre("transfer.stopSession publish=0",
                    "transfer.startSession local=10.77.0.1 peer=10.77.0.2 role=CONTROLLED generation=7"));
    EXPECT_THAT(dragDrop->calls,
                ElementsAre("drag.stop clipboard/session stop", "drag.start role=CONTROLLED generation=7"));
    EXPECT_THAT(transport->calls, ElementsAre("stop", "start"));
    EXPECT_EQ(transport->configuration,
              (ClipboardConnectionConfiguration{ClipboardConnectionRole::server, "10.77.0.1", "10.77.0.2",
                                                5002, generation}));
    EXPECT_TRUE(controller->pasteboard()->isStarted());
    EXPECT_EQ(channel(), ChannelState::connecting);
    EXPECT_EQ(clipboardState(), ClipboardState::ready);
    EXPECT_THAT(log.messages("CLIP"), ElementsAre("session start generation=7 role=CONTROLLED "
                                                  "transport=server local=10.77.0.1 peer=10.77.0.2:5002"));

    event(Event::connected());
    copyText("a");
    controller->stop(true);
    EXPECT_EQ(transfer->calls.back(), "transfer.stopSession publish=1");
    EXPECT_EQ(dragDrop->calls.back(), "drag.stop clipboard/session stop");
    EXPECT_EQ(channel(), ChannelState::disconnected);
    EXPECT_EQ(clipboardState(), ClipboardState::disconnected);
    EXPECT_FALSE(controller->pasteboard()->isStarted());
    EXPECT_EQ(controller->role(), SessionRole::none);
    EXPECT_EQ(controller->nextTransferID(), 2u) << "transfer ids are never reset";
}

TEST_F(ClipboardSessionTest, LocalChangesBecomePackets) {
    startConnected();
    const Bytes png{0x89, 'P', 'N', 'G', 1, 2, 3};
    struct Step {
        std::string name;
        std::function<void()> act;
        std::vector<std::string> packets;
    };
    const std::vector<Step> steps = {
        {"a text: the file-clear marker, then UTF-16LE with its terminating zero",
         [&] { copyText("hé"); },
         {marker, "type=2 id=1 total=6 flags=0 bytes=6"}},
        {"a picture: the marker, then the PNG with flag 2",
         [&] {
             copy({std::nullopt, png, std::nullopt, std::nullopt});
         },
         {marker, "type=3 id=2 total=7 flags=2 bytes=7"}},
        {"an empty clipboard: one clear with a fresh id",
         [&] { copy({}); },
         {"type=15 id=3 total=15 flags=0 mac-local-empty"}},
        {"an empty text is a text", [&] { copyText(""); }, {marker, "type=2 id=4 total=2 flags=0 bytes=2"}},
        {"the peer's text written here is not sent back",
         [&] {
             receive(ClipboardMessageType::textUTF16, 9, 0, utf16LEData("from peer"));
             main->advance(0.25);
             copyText("from peer");
         },
         {}},
        {"nor is its echo after a clear",
         [&] {
             receive(ClipboardMessageType::clipboardClear, 10, 0, text("peer clear"));
             copy({});
         },
         {}},
        {"the same text copied again after the echo window",
         [&] {
             main->advance(1.0);
             copyText("from peer");
         },
         {marker, "type=2 id=5 total=20 flags=0 bytes=20"}},
    };
    for (const auto& step : steps) {
        SCOPED_TRACE(step.name);
        step.act();
        EXPECT_EQ(sent(), step.packets);
    }
    EXPECT_THAT(log.messages("CLIP][LOCAL"),
                ElementsAre("text bytes=6 utf16_units=2", "image png_bytes=7", "empty",
                            "text bytes=2 utf16_units=0", "text bytes=20 utf16_units=9"));
}

TEST_F(ClipboardSessionTest, TextsUpToTheLimitGoOutAndLongerOnesAreRefusedAfterTheMarker) {
    startConnected();
    // 8,388,607 units and their terminating zero fill the 16 MiB exactly.
    const std::string largest(ClipboardPacketHeader::payloadLimit / 2 - 1, 'x');
    copyText(largest);
    EXPECT_EQ(sent(),
              (std::vector<std::string>{marker, "type=2 id=1 total=16777216 flags=0 bytes=16777216"}));
    copyText(largest + "y");
    EXPECT_EQ(sent(), std::vector<std::string>{marker});
    EXPECT_THAT(log.messages("CLIP][LOCAL", "WARN"), ElementsAre("text too large bytes=16777218"));

    const Bytes bigPicture(ClipboardPacketHeader::payloadLimit + 1, 1);
    copy({std::nullopt, bigPicture, std::nullopt, std::nullopt});
    EXPECT_EQ(sent(), std::vector<std::string>{marker});
    EXPECT_TRUE(log.contains("image too large png_bytes=16777217 limit=16777216"));
}

TEST_F(ClipboardSessionTest, AChangeWhileDisconnectedGoesOutOnceConnectedNewestOnly) {
    start();
    copyText("first");
    copyText("second");
    EXPECT_TRUE(sent().empty());
    event(Event::connecting(1));
    event(Event::connected());
    EXPECT_EQ(sent(), (std::vector<std::string>{marker, "type=2 id=1 total=14 flags=0 bytes=14"}));
    EXPECT_EQ(transport->sent.size(), 0u);
    EXPECT_EQ(log.count("held until connected kind=text"), 2u);

    // Connected again later: nothing more to send.
    event(Event::disconnected("peer closed"));
    event(Event::connected());
    EXPECT_TRUE(sent().empty());
}

TEST_F(ClipboardSessionTest, ARefusedSendIsReportedAndSentOnTheNextConnection) {
    startConnected();
    transport->refusal = "not connected";
    copyText("lost?");
    EXPECT_TRUE(sent().empty());
    EXPECT_THAT(log.messages("CLIP][SEND", "WARN"),
                ElementsAre("queue failed type=11 bytes=22 reason=not connected"));
    EXPECT_FALSE(log.contains("CLIP][SEND] queued"));

    transport->refusal.clear();
    event(Event::disconnected("peer closed"));
    event(Event::connected());
    EXPECT_EQ(sent(), (std::vector<std::string>{marker, "type=2 id=1 total=12 flags=0 bytes=12"}));
}

TEST_F(ClipboardSessionTest, AQueuedWriteThatIsDroppedGoesOutAgain) {
    startConnected();
    copyText("one");
    ASSERT_EQ(sent().size(), 2u);
    // The marker's loss alone changes nothing; the content's is sent again.
    event(Event::sendDropped(11, 0, "not connected"));
    EXPECT_TRUE(sent().empty());
    event(Event::disconnected("peer closed"));
    event(Event::sendDropped(2, 1, "not connected"));
    EXPECT_TRUE(sent().empty());
    event(Event::connected());
    EXPECT_EQ(sent(), (std::vector<std::string>{marker, "type=2 id=2 total=8 flags=0 bytes=8"}));

    // A drop reported while connected is sent again at once; one of an older change is not.
    copyText("two");
    sent();
    event(Event::sendDropped(2, 2, "send failed errno=32"));
    EXPECT_TRUE(sent().empty());
    event(Event::sendDropped(2, 3, "send failed errno=32"));
    EXPECT_EQ(sent(), (std::vector<std::string>{marker, "type=2 id=4 total=8 flags=0 bytes=8"}));
}

Bytes smallDIB() {
    // 1x1, 24 bits, one red pixel and its padding.
    Bytes dib;
    for (uint32_t v : {40u, 1u, 1u}) appendUInt32LE(dib, v);
    appendUInt16LE(dib, 1);
    appendUInt16LE(dib, 24);
    for (int i = 0; i < 6; ++i) appendUInt32LE(dib, 0);
    dib.insert(dib.end(), {0, 0, 255, 0});
    return dib;
}

TEST_F(ClipboardSessionTest, PeerPacketsReachTheClipboardAndTheOtherControllers) {
    startConnected();
    transfer->calls.clear();
    dragDrop->calls.clear();
    using T = ClipboardMessageType;
    Bytes rowsMissing = smallDIB();
    rowsMissing.resize(rowsMissing.size() - 4);
    struct Case {
        std::string name;
        T type;
        uint64_t id;
        uint32_t flags;
        Bytes payload;
        std::vector<std::string> writes;  // to the clipboard
        std::vector<std::string> calls;   // of the other controllers
        std::string line;                 // the log line it leaves
    };
    const std::vector<Case> cases = {
        {"hello", T::hello, 0, 0, {}, {}, {}, "HELLO generation=7"},
        {"text",
         T::textUTF16,
         4,
         0,
         utf16LEData("Grüße"),
         {"text"},
         {"transfer.clearRemoteOffer remote text"},
         "text bytes=12 utf16_units=5"},
        {"text of an odd length",
         T::textUTF16,
         4,
         0,
         {0x41, 0, 0x42},
         {},
         {},
         "invalid UTF16 text error=invalid UTF-16LE payload"},
        {"PNG",
         T::dib,
         5,
         2,
         {0x89, 'P', 'N', 'G'},
         {"png"},
         {"transfer.clearRemoteOffer remote image"},
         "image flag=2 wire_bytes=4 png_bytes=4"},
        {"an empty PNG", T::dib, 5, 2, {}, {}, {}, "image conversion failed flag=2 bytes=0 reason=empty PNG"},
        {"a Windows bitmap",
         T::dib,
         6,
         0,
         smallDIB(),
         {"png"},
         {"transfer.clearRemoteOffer remote image"},
         "image flag=0 wire_bytes=44 png_bytes="},
        {"a bitmap whose rows are missing",
         T::dib,
         6,
         0,
         rowsMissing,
         {},
         {},
         "image conversion failed flag=0 bytes=40 reason=pixel rows end beyond the data"},
        {"a clear",
         T::clipboardClear,
         7,
         0,
         text("win-local-empty"),
         {"clear"},
         {"transfer.clearRemoteOffer remote clipboard clear"},
         "remote clear applied reason=win-local-empty"},
        {"a clear whose reason is not UTF-8",
         T::clipboardClear,
         7,
         0,
         {0xFF, 0xFE},
         {"clear"},
         {"transfer.clearRemoteOffer remote clipboard clear"},
         "remote clear applied reason=peer clear"},
        {"a legacy file packet", T::legacyFileData, 1, 0, {1}, {}, {}, "legacy file payload ignored type=5"},
        {"progress",
         T::progress,
         12,
         1,
         text("done=1"),
         {},
         {"transfer.handlePeerProgress id=12 flags=1"},
         ""},
        {"cancel", T::cancel, 12, 0, {}, {}, {"transfer.handlePeerCancel id=12"}, ""},
        {"a file request",
         T::remoteFileRequest,
         12,
         0,
         {},
         {},
         {},
         "remote file request ignored; stage 11 owns HTTP transfer"},
        {"an offer begin",
         T::httpFileBegin,
         12,
         0,
         text("itemCount=1"),
         {},
         {"transfer.beginIntake bytes=11 folder=- label=CB_HTTP_FILE_BEGIN"},
         ""},
        {"drag information",
         T::remoteDragInfo,
         0,
         0,
         text("x=1"),
         {},
         {"drag.handleRemoteDragInfo bytes=3"},
         ""},
        {"the file-clear marker",
         T::remoteFileOffer,
         0,
         0,
         text("ROVU_CLIPFILE_CLEAR_V1"),
         {},
         {"transfer.clearRemoteOffer peer clear marker"},
         "offer cleared by peer"},
        {"an offer with id 0",
         T::remoteFileOffer,
         0,
         0,
         text("itemCount=2"),
         {},
         {},
         "invalid offer id=0 bytes=11"},
        {"an offer",
         T::remoteFileOffer,
         21,
         0,
         text("displayName=a.txt\nitemCount=+3\rx\n\n=v\nitemCount=2"),
         {},
         {"transfer.cacheRemoteOffer id=21 bytes=48"},
         "offer cached id=21 count=2 display=a.txt bytes=48 paste_ready=1"},
        {"an offer whose count holds letters",
         T::remoteFileOffer,
         22,
         0,
         text("itemCount=two"),
         {},
         {"transfer.cacheRemoteOffer id=22 bytes=13"},
         "offer cached id=22 count=0 display=- bytes=13 paste_ready=1"},
        {"the marker and a line feed is an offer",
         T::remoteFileOffer,
         23,
         0,
         text("ROVU_CLIPFILE_CLEAR_V1\n"),
         {},
         {"transfer.cacheRemoteOffer id=23 bytes=23"},
         "offer cached id=23 count=0 display=- bytes=23 paste_ready=1"},
        {"CR LF keeps one line",
         T::remoteFileOffer,
         24,
         0,
         text("displayName=b\r\nitemCount=4"),
         {},
         {"transfer.cacheRemoteOffer id=24 bytes=26"},
         "offer cached id=24 count=0 display=b\r\nitemCount=4 bytes=26 paste_ready=1"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        pasteboard->writes.clear();
        transfer->calls.clear();
        dragDrop->calls.clear();
        log.clear();
        receive(c.type, c.id, c.flags, c.payload);
        EXPECT_EQ(pasteboard->writes, c.writes);
        auto calls = transfer->calls;
        calls.insert(calls.end(), dragDrop->calls.begin(), dragDrop->calls.end());
        EXPECT_EQ(calls, c.calls);
        if (!c.line.empty()) {
            EXPECT_TRUE(log.contains(c.line)) << testing::PrintToString(log.lines());
        }
    }
    // The converted bitmap is the red pixel.
    receive(ClipboardMessageType::dib, 30, 0, smallDIB());
    EXPECT_EQ(decodePNG(*pasteboard->content.png)->rgba, (Bytes{255, 0, 0, 255}));
    receive(static_cast<ClipboardMessageType>(99), 1, 0, {1, 2});
    EXPECT_TRUE(log.contains("unknown type=99 bytes=2"));
}

TEST_F(ClipboardSessionTest, WorkOfAnotherGenerationChangesNothing) {
    startConnected();
    const SessionGeneration old(6);
    receive(ClipboardMessageType::textUTF16, 1, 0, utf16LEData("old"), old);
    event(Event::protocolError("bad magic"), old);
    EXPECT_TRUE(pasteboard->writes.empty());
    EXPECT_EQ(channel(), ChannelState::connected);

    // The store has moved on: this generation's work is stale too.
    store->set(&RuntimeSnapshot::generation, SessionGeneration(8));
    receive(ClipboardMessageType::textUTF16, 1, 0, utf16LEData("late"));
    EXPECT_TRUE(pasteboard->writes.empty());
    EXPECT_TRUE(controller->needsRestart(generation));
}

TEST_F(ClipboardSessionTest, TransportEventsSetTheChannelState) {
    Clock* none = nullptr;
    ManualClock clock;
    logging::setClock(&clock);
    start();
    struct Step {
        Event event;
        ChannelState channel;
        ClipboardState clipboard;
        bool needsRestart;
    };
    const std::vector<Step> steps = {
        {Event::starting(ClipboardConnectionRole::client), ChannelState::connecting, ClipboardState::ready,
         false},
        {Event::connecting(1), ChannelState::connecting, ClipboardState::ready, false},
        {Event::connected(), ChannelState::connected, ClipboardState::ready, false},
        {Event::rejectedPeer("10.77.0.9"), ChannelState::connected, ClipboardState::ready, false},
        {Event::protocolError("invalid magic"), ChannelState::error, ClipboardState::error, true},
        {Event::disconnected("protocol error: invalid magic"), ChannelState::connecting,
         ClipboardState::ready, false},
        {Event::disconnected("peer closed"), ChannelState::connecting, ClipboardState::ready, false},
        {Event::stopped(), ChannelState::disconnected, ClipboardState::disconnected, true},
    };
    for (const auto& step : steps) {
        SCOPED_TRACE(static_cast<int>(step.event.kind));
        event(step.event);
        EXPECT_EQ(channel(), step.channel);
        EXPECT_EQ(clipboardState(), step.clipboard);
        EXPECT_EQ(controller->needsRestart(generation), step.needsRestart);
    }
    // A long outage: one disconnect line per 10 s.
    for (int i = 0; i < 30; ++i) {
        event(Event::disconnected("connect failed errno=111"));
        clock.advance(1.0);
    }
    EXPECT_EQ(log.count("transport disconnected generation=7"), 3u);
    EXPECT_TRUE(log.contains("rejected peer=10.77.0.9"));
    EXPECT_TRUE(log.contains("protocol error=invalid magic"));
    EXPECT_TRUE(log.contains("ready generation=7 role=CONTROLLER"));
    logging::setClock(none);
}

TEST_F(ClipboardSessionTest, EventsAndPacketsReachTheControllerInOrderThroughTheMainThread) {
    start();
    transport->eventHandler(Event::connected(), generation);
    ClipboardPacket packet;
    packet.header.rawType = 2;
    packet.payload = utf16LEData("via forwarder");
    packet.header.payloadSize = static_cast<uint32_t>(packet.payload.size());
    // The transport reads on once the main thread has let the packet go.
    auto handoff = std::make_shared<int>(0);
    std::weak_ptr<int> watch = handoff;
    transport->packetHandler({packet, generation, std::move(handoff)});
    EXPECT_NE(channel(), ChannelState::connected) << "nothing runs before the main thread does";
    EXPECT_FALSE(watch.expired());
    main->runPending();
    EXPECT_TRUE(watch.expired());
    EXPECT_EQ(channel(), ChannelState::connected);
    EXPECT_EQ(pasteboard->content.text, "via forwarder");

    // Once the controller is gone the queued work does nothing.
    transport->eventHandler(Event::stopped(), generation);
    controller.reset();
    main->runPending();
    EXPECT_EQ(channel(), ChannelState::connected);
}

TEST_F(ClipboardSessionTest, CopiedFilesBecomeAnOfferOnceTheTransferControllerHasPreparedIt) {
    startConnected();
    transfer->calls.clear();
    const FakePasteboard::Content files{"file:///home/u/a.txt\r\nfile:///home/u/./dir/../b.txt\r\n",
                                        std::nullopt, std::nullopt, std::nullopt};
    copy(files);
    EXPECT_THAT(transfer->calls, ElementsAre("transfer.prepareClipboardOffer /home/u/a.txt /home/u/b.txt"));
    EXPECT_TRUE(sent().empty()) << "nothing is sent before the offer is ready";
    transfer->pendingOffers.back()({PreparedClipboardOffer{41, "itemCount=2\n", {}}, ""});
    EXPECT_EQ(sent(),
              (std::vector<std::string>{"type=15 id=0 total=33 flags=0 peer-local-clipboard-is-file-list",
                                        "type=11 id=41 total=12 flags=0 bytes=12"}));
    EXPECT_TRUE(log.contains("offer sent id=41 count=2 bytes=12 first=/home/u/a.txt"));

    // A failure is logged; an offer overtaken by a newer copy is dropped.
    copy(files);
    transfer->pendingOffers.back()({std::nullopt, "The remote file offer is invalid."});
    EXPECT_TRUE(log.contains("offer preparation failed error=The remote file offer is invalid."));
    copy(files);
    copyText("newer");
    sent();
    transfer->pendingOffers.back()({PreparedClipboardOffer{42, "itemCount=2\n", {}}, ""});
    EXPECT_TRUE(sent().empty());
    EXPECT_TRUE(log.contains("discard stale prepared offer"));

    // Without a file-transfer controller a file list is not offered, and says so.
    controller->setFileTransferController({});
    copy(files);
    EXPECT_TRUE(sent().empty());
    EXPECT_TRUE(log.contains("files not offered yet: no file transfer count=2"));
}

TEST_F(ClipboardSessionTest, FilesCopiedBeforeTheChannelConnectsAreOfferedOnceItDoes) {
    const std::vector<std::string> offer = {"type=15 id=0 total=33 flags=0 peer-local-clipboard-is-file-list",
                                            "type=11 id=41 total=12 flags=0 bytes=12"};
    const FakePasteboard::Content files{"file:///home/u/a.txt\r\n", std::nullopt, std::nullopt, std::nullopt};
    struct Case {
        std::string name;
        std::function<void()> beforePreparation, afterPreparation;
        std::vector<std::string> sentOnConnect;
    };
    const std::vector<Case> cases = {
        {"connecting", [] {}, [] {}, offer},
        {"refused while connected",
         [&] {
             event(Event::connected());
             transport->refusal = "not connected";
         },
         [&] {
             transport->refusal.clear();
             event(Event::disconnected("peer closed"));
         },
         offer},
        // The newer copy wins either way.
        {"text copied after", [] {}, [&] { copyText("t"); }, {marker, "type=2 id=1 total=4 flags=0 bytes=4"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        start();
        c.beforePreparation();
        copy(files);
        transfer->pendingOffers.back()({PreparedClipboardOffer{41, "itemCount=1\n", {}}, ""});
        c.afterPreparation();
        EXPECT_TRUE(sent().empty());
        EXPECT_FALSE(log.contains("offer sent id="));
        event(Event::connected());
        EXPECT_EQ(sent(), c.sentOnConnect);
        event(Event::disconnected("peer closed"));
        event(Event::connected());
        EXPECT_TRUE(sent().empty()) << "sent once";
        controller->stop(false);
        log.clear();
    }
    start();
    copy(files);
    transfer->pendingOffers.back()({PreparedClipboardOffer{41, "itemCount=1\n", {}}, ""});
    EXPECT_TRUE(log.contains("offer held until connected id=41"));
    controller->stop(false);
    start();
    event(Event::connected());
    EXPECT_TRUE(sent().empty()) << "a stopped session forgets it";
}

TEST_F(ClipboardSessionTest, TheTransferPacketSenderQueuesTypedPackets) {
    auto sender = controller->packetSender();
    startConnected();
    EXPECT_TRUE(sender(ClipboardMessageType::progress, 41, 100, 50, 1, text("bytes=50")));
    EXPECT_EQ(sent(), std::vector<std::string>{"type=8 id=41 total=100 flags=1 bytes=50"});
    EXPECT_EQ(transport->sent.size(), 0u);
    EXPECT_TRUE(log.contains("transfer queued type=8 id=41 total=100 offset=50 flags=1 bytes=8"));
    transport->refusal = "not connected";
    EXPECT_FALSE(sender(ClipboardMessageType::cancel, 41, 0, 0, 0, {}));
    EXPECT_TRUE(log.contains("transfer queue failed type=10 id=41 reason=not connected"));
    controller.reset();
    transport->refusal.clear();
    EXPECT_FALSE(sender(ClipboardMessageType::cancel, 41, 0, 0, 0, {}));
    EXPECT_TRUE(transport->sent.empty());
}

}  // namespace
}  // namespace kavro::test
