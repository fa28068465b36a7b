// The transfer session on virtual time: the worker queue and the main thread
// are manual executors and the HTTP client is a fake that replays a pull, so
// every packet, display and log line can be checked in order.
#include <gtest/gtest.h>
#include <unistd.h>

#include "base/FileSystem.h"
#include "support/LogCapture.h"
#include "support/ManualExecutor.h"
#include "support/TemporaryDirectory.h"
#include "transfer/files/FileTransferSessionController.h"

namespace kavro::test {
namespace {

struct SentPacket {
    ClipboardMessageType type;
    uint64_t transferID;
    uint64_t totalSize;
    uint64_t offset;
    uint32_t flags;
    std::string payload;
};

// Replays a pull: one progress call per step, then success or the configured failure.
class FakeFileHTTPClient : public FileHTTPClient {
  public:
    struct Step {
        std::string path;
        uint64_t done;
        uint64_t expected;
        uint32_t index;
    };

    FileManifestDocument fetchManifest(const std::string& manifestURL, const std::string& localIPAddress,
                                       const FileTransferCancellationToken&, const HTTPEndpoint& server,
                                       size_t maxEntries) const override {
        entryLimits.push_back(maxEntries);
        fetched.push_back(manifestURL + " from " + localIPAddress + " to " + server.host + ":" +
                          std::to_string(server.port));
        if (manifestFailure) throw *manifestFailure;
        return manifest;
    }
    std::string download(const FileManifestDocument&, const std::string&, const DownloadContext& context,
                         const ProgressSink& progress) const override {
        contexts.push_back(context);
        for (const auto& step : steps) {
            if (duringStep) duringStep(step);
            if (!progress(step.path, step.done, step.expected, step.index,
                          static_cast<uint32_t>(manifest.items.size()))) {
                throw FileTransferFailure::cancelled();
            }
        }
        if (downloadFailure) throw *downloadFailure;
        return context.targetDirectory;
    }

    FileManifestDocument manifest;
    std::vector<Step> steps;
    std::optional<FileTransferFailure> manifestFailure;
    std::optional<FileTransferFailure> downloadFailure;
    std::function<void(const Step&)> duringStep;
    mutable std::vector<std::string> fetched;
    mutable std::vector<size_t> entryLimits;
    mutable std::vector<DownloadContext> contexts;
};

class FileTransferSessionControllerTest : public testing::Test {
  protected:
    void SetUp() override {
        store->set(&RuntimeSnapshot::generation, generation);
        client->manifest.items = {{"F", "/r/F", 0, 1, std::nullopt},
                                  {"F/a.bin", "/r/F/a.bin", 300, 0, "/file?path=/r/F/a.bin"},
                                  {"b.bin", "/r/b.bin", 700, 0, "/file?path=/r/b.bin"}};
        FileTransferSessionController::Services services;
        services.workerQueue = worker;
        services.client = client;
        services.isLocalPasteboardEmpty = [this] { return pasteboardEmpty; };
        services.isMainWindowKey = [this] { return mainWindowKey; };
        services.localConflictPolicy = [this] { return localPolicy; };
        services.incomingFilesFolder = [this] { return destination.path(); };
        controller = FileTransferSessionController::create(store, services);
        controller->setPacketSender([this](ClipboardMessageType type, uint64_t id, uint64_t total,
                                           uint64_t offset, uint32_t flags, Bytes payload) {
            sent.push_back({type, id, total, offset, flags, std::string(payload.begin(), payload.end())});
            return true;
        });
        controller->setPasteMonitorSwitch([this](bool running) { pasteMonitorRunning = running; });
    }
    void TearDown() override {
        controller.reset();
        settle();
    }

    // Runs the worker and the main thread until neither has anything due now.
    void settle() {
        while (worker->pendingCount() > 0 || main->pendingCount() > 0) {
            const size_t before = worker->pendingCount() + main->pendingCount();
            worker->runPending();
            main->runPending();
            if (worker->pendingCount() + main->pendingCount() >= before) break;
        }
    }
    void startSession(SessionRole role = SessionRole::controller) {
        controller->start("10.77.0.1", "10.77.0.2", role, generation);
        worker->runPending();
    }
    HTTPFileBeginPayload offer(uint64_t id = 31, uint32_t items = 3, uint64_t total = 1000) const {
        HTTPFileBeginPayload payload;
        payload.transferID = id;
        payload.direction = FileTransferDirection::localToRemote;
        payload.totalBytes = total;
        payload.itemCount = items;
        payload.httpPort = 40123;
        payload.displayName = "F";
        payload.manifestURL = "http://10.77.0.2:40123/manifest?transfer=" + std::to_string(id);
        payload.conflictPolicy = FileConflictPolicy::rename;
        return payload;
    }
    static Bytes bytes(const std::string& text) { return Bytes(text.begin(), text.end()); }
    void begin(const HTTPFileBeginPayload& payload, std::optional<std::string> folder = std::nullopt) {
        controller->handleHTTPFileBegin(bytes(payload.encodedText()), folder, "CB_HTTP_FILE_BEGIN");
    }
    const TransferSnapshot& transfer() const { return store->snapshot().transfer; }
    std::vector<uint32_t> progressFlags() const {
        std::vector<uint32_t> flags;
        for (const auto& packet : sent) {
            if (packet.type == ClipboardMessageType::progress) flags.push_back(packet.flags);
        }
        return flags;
    }
    static ClipboardPacket progressPacket(uint64_t id, uint32_t flags, uint64_t total, uint64_t offset,
                                          const std::string& payload) {
        ClipboardPacket packet;
        packet.header.rawType = static_cast<uint32_t>(ClipboardMessageType::progress);
        packet.header.transferID = id;
        packet.header.totalSize = total;
        packet.header.offset = offset;
        packet.header.flags = flags;
        packet.payload = Bytes(payload.begin(), payload.end());
        packet.header.payloadSize = static_cast<uint32_t>(packet.payload.size());
        return packet;
    }

    SessionGeneration generation{4};
    ScopedManualMainExecutor main;
    std::shared_ptr<ManualExecutor> worker = std::make_shared<ManualExecutor>();
    std::shared_ptr<RuntimeStore> store = std::make_shared<RuntimeStore>();
    std::shared_ptr<FakeFileHTTPClient> client = std::make_shared<FakeFileHTTPClient>();
    TemporaryDirectory destination;
    std::shared_ptr<FileTransferSessionController> controller;
    std::vector<SentPacket> sent;
    bool pasteboardEmpty = true;
    bool mainWindowKey = false;
    bool pasteMonitorRunning = false;
    FileConflictPolicy localPolicy = FileConflictPolicy::overwrite;
};

TEST_F(FileTransferSessionControllerTest, SessionOutsideTheLinkStaysStopped) {
    controller->start("192.168.1.2", "10.77.0.2", SessionRole::controller, generation);
    EXPECT_EQ(controller->activeGeneration(), std::nullopt);
    EXPECT_FALSE(pasteMonitorRunning);
    begin(offer());
    settle();
    EXPECT_TRUE(sent.empty());
    EXPECT_TRUE(client->fetched.empty());
    EXPECT_EQ(transfer().state, TransferState::idle);
}

TEST_F(FileTransferSessionControllerTest, PullReportsThrottledProgressThenCompletion) {
    LogCapture log(true);
    startSession();
    EXPECT_TRUE(pasteMonitorRunning);
    // Progress every 10 ms of virtual time.
    for (uint64_t done = 30; done <= 300; done += 30) client->steps.push_back({"F/a.bin", done, 300, 2});
    for (uint64_t done = 70; done <= 700; done += 70) client->steps.push_back({"b.bin", done, 700, 3});
    client->duringStep = [this](const FakeFileHTTPClient::Step&) {
        main->runPending();
        main->advance(0.01);
    };
    begin(offer());
    EXPECT_EQ(transfer(), (TransferSnapshot{TransferState::preparing, "F", 0, 1000}));
    settle();

    ASSERT_EQ(client->fetched,
              (std::vector<std::string>{
                  "http://10.77.0.2:40123/manifest?transfer=31 from 10.77.0.1 to 10.77.0.2:40123"}));
    ASSERT_EQ(client->contexts.size(), 1u);
    EXPECT_EQ(client->contexts[0].targetDirectory, destination.path());
    EXPECT_EQ(client->contexts[0].conflictPolicy, FileConflictPolicy::rename) << "the offer's";
    const auto flags = progressFlags();
    ASSERT_GE(flags.size(), 3u);
    EXPECT_EQ(flags.back(), 2u);
    const auto& last = sent[sent.size() - 2];
    EXPECT_EQ(last.flags, 1u);
    EXPECT_EQ(last.offset, 1000u);
    EXPECT_EQ(last.totalSize, 1000u);
    EXPECT_EQ(
        last.payload,
        "currentPath=b.bin\ncurrentDoneBytes=700\ncurrentTotalBytes=700\ncurrentIndex=3\nitemCount=3\n");
    // 20 updates over 0.2 s: about one packet per 0.1 s, and always the last.
    EXPECT_LE(flags.size() - 1, 4u);
    EXPECT_EQ(sent.back().payload, "downloadDir=" + destination.path() + "\nmessage=completed\n");
    EXPECT_EQ(transfer(),
              (TransferSnapshot{TransferState::completed, "已保存到：" + destination.path(), 1000, 1000}));
    EXPECT_EQ(store->snapshot().message, "文件传输完成：" + destination.path());
    EXPECT_EQ(controller->activeTransferID(), std::nullopt);
    main->advance(2.4);
    EXPECT_EQ(transfer().state, TransferState::completed);
    main->advance(0.2);
    EXPECT_EQ(transfer(), (TransferSnapshot{TransferState::idle, "等待传输", 0, 0}));
    EXPECT_EQ(log.count("id=31 target=" + destination.path() + " bytes=1000"), 1u);
}

TEST_F(FileTransferSessionControllerTest, SecondOfferWhileBusyIsAnsweredBusy) {
    startSession();
    client->steps = {{"F/a.bin", 300, 300, 2}};
    client->duringStep = [this](const FakeFileHTTPClient::Step&) {
        begin(offer(32));
        main->runPending();
    };
    begin(offer());
    worker->runPending();
    ASSERT_GE(sent.size(), 1u);
    EXPECT_EQ(sent[0].type, ClipboardMessageType::progress);
    EXPECT_EQ(sent[0].transferID, 32u);
    EXPECT_EQ(sent[0].flags, 3u);
    EXPECT_EQ(sent[0].payload, "receiver busy");
    settle();
    EXPECT_EQ(sent.back().transferID, 31u);
    EXPECT_EQ(sent.back().flags, 2u) << "the running pull went on";
}

TEST_F(FileTransferSessionControllerTest, ManifestThatDoesNotMatchTheOfferFails) {
    startSession();
    struct Case {
        std::string name;
        std::function<void()> arrange;
        HTTPFileBeginPayload offer;
        std::string description;
    };
    const auto items = client->manifest.items;
    const std::vector<Case> cases = {
        {"version 3", [&] { client->manifest.version = 3; }, offer(41),
         "Invalid file manifest: unsupported version 3"},
        {"4 items for 5",
         [&] {
             client->manifest.items.push_back({"c", "/r/c", 0, 1, std::nullopt});
         },
         offer(42, 5), "Invalid file manifest: item count 4 != offer 5"},
        {"total", [] {}, offer(43, 3, 999), "Invalid file manifest: total bytes 1000 != offer 999"},
        {"overflow", [&] { client->manifest.items[1].size = UINT64_MAX; }, offer(44),
         "Invalid file manifest: total size overflow"},
        {"download", [&] { client->downloadFailure = FileTransferFailure::downloadFailed("recv errno=104"); },
         offer(45), "File download failed: recv errno=104"},
        {"more items than any sender makes", [] {}, offer(46, 250000),
         "Invalid file manifest: item count 250000 above limit 200000"},
    };
    for (const auto& c : cases) {
        client->manifest.version = 2;
        client->manifest.items = items;
        client->downloadFailure.reset();
        c.arrange();
        sent.clear();
        begin(c.offer);
        settle();
        ASSERT_EQ(sent.size(), 1u) << c.name;
        EXPECT_EQ(sent[0].flags, 3u) << c.name;
        // The manifest is read with the offer's count as its limit, and not at all above the limit.
        if (c.offer.itemCount > FileManifestDocument::entryLimit) {
            EXPECT_TRUE(client->entryLimits.empty()) << c.name;
        } else {
            EXPECT_EQ(client->entryLimits.back(), c.offer.itemCount) << c.name;
        }
        client->entryLimits.clear();
        EXPECT_EQ(sent[0].transferID, c.offer.transferID) << c.name;
        EXPECT_EQ(sent[0].payload, c.description) << c.name;
        EXPECT_EQ(transfer(), (TransferSnapshot{TransferState::error, c.description, 0, 0})) << c.name;
        EXPECT_EQ(controller->activeTransferID(), std::nullopt) << c.name;
    }
}

// An offer of folders and empty files has no bytes to count: its progress is
// throttled all the same, and the last item's report still goes out.
TEST_F(FileTransferSessionControllerTest, ProgressIsThrottledWhenThereAreNoBytes) {
    startSession();
    client->manifest.items.clear();
    for (uint32_t i = 1; i <= 1000; ++i) {
        client->manifest.items.push_back({"d" + std::to_string(i), "/r/d", 0, 1, std::nullopt});
        client->steps.push_back({"d" + std::to_string(i), 0, 0, i});
    }
    client->duringStep = [this](const FakeFileHTTPClient::Step&) {
        main->runPending();
        main->advance(0.001);
    };
    begin(offer(60, 1000, 0));
    settle();
    const auto flags = progressFlags();
    ASSERT_FALSE(flags.empty());
    EXPECT_EQ(flags.back(), 2u);
    // 1000 reports over 1 s of virtual time: about ten packets, and the last item's among them.
    EXPECT_LE(flags.size(), 13u);
    EXPECT_EQ(
        sent[sent.size() - 2].payload,
        "currentPath=d1000\ncurrentDoneBytes=0\ncurrentTotalBytes=0\ncurrentIndex=1000\nitemCount=1000\n");
}

TEST_F(FileTransferSessionControllerTest, CancelDuringPullSendsCancelTwice) {
    startSession();
    client->steps = {{"F/a.bin", 100, 300, 2}, {"F/a.bin", 200, 300, 2}};
    client->duringStep = [this](const FakeFileHTTPClient::Step& step) {
        main->runPending();
        if (step.done == 200) controller->cancelActiveTransfer();
    };
    begin(offer());
    settle();
    size_t cancels = 0;
    for (const auto& packet : sent)
        cancels += packet.type == ClipboardMessageType::cancel && packet.transferID == 31;
    EXPECT_EQ(cancels, 2u);
    EXPECT_EQ(transfer(), (TransferSnapshot{TransferState::cancelled, "传输已取消", 0, 1000}));
    EXPECT_EQ(controller->activeTransferID(), std::nullopt);
}

TEST_F(FileTransferSessionControllerTest, KeptOfferIsPulledByOnePasteIntoAnEmptyClipboard) {
    LogCapture log(true);
    startSession(SessionRole::controlled);
    controller->cacheRemoteOffer(31, bytes(offer().encodedText()));
    ASSERT_TRUE(controller->remoteOffer());
    pasteboardEmpty = false;
    controller->pasteRemoteOffer("Command+V monitor");
    EXPECT_TRUE(controller->remoteOffer());
    EXPECT_TRUE(log.contains("ignored local clipboard not empty source=Command+V monitor id=31"));
    pasteboardEmpty = true;
    controller->pasteRemoteOffer("Command+V monitor");
    EXPECT_FALSE(controller->remoteOffer());
    settle();
    EXPECT_EQ(client->fetched.size(), 1u);
    controller->pasteRemoteOffer("Command+V monitor");
    settle();
    EXPECT_EQ(client->fetched.size(), 1u) << "an offer is used once";
}

TEST_F(FileTransferSessionControllerTest, PasteWhileTheRemoteViewHasTheKeyboardBelongsToThePeer) {
    LogCapture log(true);
    startSession(SessionRole::controller);
    controller->cacheRemoteOffer(0, bytes(offer().encodedText()));
    mainWindowKey = true;
    controller->pasteRemoteOffer("Command+V monitor");
    EXPECT_TRUE(controller->remoteOffer());
    EXPECT_TRUE(log.contains("ignored while Kavro remote window owns keyboard source=Command+V monitor"));
    pasteboardEmpty = false;
    controller->handleInjectedPaste();
    EXPECT_TRUE(log.contains("ignored injected paste because local clipboard is not empty id=31"));
    pasteboardEmpty = true;
    controller->handleInjectedPaste();
    EXPECT_FALSE(controller->remoteOffer());
}

TEST_F(FileTransferSessionControllerTest, OfferWhoseIdsDisagreeClearsTheKeptOne) {
    LogCapture log;
    startSession();
    controller->cacheRemoteOffer(31, bytes(offer().encodedText()));
    ASSERT_TRUE(controller->remoteOffer());
    controller->cacheRemoteOffer(5, bytes(offer(6).encodedText()));
    EXPECT_FALSE(controller->remoteOffer());
    controller->cacheRemoteOffer(31, bytes(offer().encodedText()));
    controller->cacheRemoteOffer(31, bytes("mode=other\n"));
    EXPECT_FALSE(controller->remoteOffer());
    EXPECT_EQ(log.messages("TRANSFER][REMOTE_OFFER", "ERROR").size(), 2u);
}

TEST_F(FileTransferSessionControllerTest, AnOldResetDoesNotClearANewTransfer) {
    startSession();
    controller->handleRemoteCancel(99);
    EXPECT_EQ(transfer(), (TransferSnapshot{TransferState::cancelled, "远端取消传输", 0, 0}));
    main->advance(1.0);
    controller->noteOfferSent(offer(2600001), "drop");
    main->advance(5.0);
    EXPECT_EQ(transfer(), (TransferSnapshot{TransferState::transferring, "F", 0, 1000}));
}

TEST_F(FileTransferSessionControllerTest, PeerReportsAboutOurOffer) {
    LogCapture log;
    startSession();
    controller->noteOfferSent(offer(2600001), "drop");
    struct Step {
        ClipboardPacket packet;
        TransferSnapshot shown;
        bool activeAfter;
    };
    const std::vector<Step> steps = {
        {progressPacket(0, 1, 1000, 500, "currentPath=x"), {TransferState::transferring, "F", 0, 1000}, true},
        {progressPacket(2600001, 1, 1000, 600, "currentPath=F/a.bin\n"),
         {TransferState::transferring, "F/a.bin", 600, 1000},
         true},
        {progressPacket(2600001, 1, 0, 400, "currentPath=\n"),
         {TransferState::transferring, "F/a.bin", 600, 1000},
         true},
        {progressPacket(2600001, 1, 1000, 2000, "other=1\n"),
         {TransferState::transferring, "文件传输", 1000, 1000},
         true},
        {progressPacket(2600001, 2, 0, 0, "downloadDir=C:\\\\Users\\\\a\nmessage=completed\n"),
         {TransferState::completed, "远端已保存到：C:\\Users\\a", 1000, 1000},
         false},
    };
    for (size_t i = 0; i < steps.size(); ++i) {
        controller->handleRemoteProgress(steps[i].packet);
        EXPECT_EQ(transfer(), steps[i].shown) << i;
        EXPECT_EQ(controller->activeTransferID().has_value(), steps[i].activeAfter) << i;
    }
    EXPECT_TRUE(log.contains("id=2600001 total=1000 target=C:\\Users\\a"));
    controller->noteOfferSent(offer(2600002), "drop");
    controller->handleRemoteProgress(progressPacket(2600002, 3, 0, 0, "\xff"));
    EXPECT_EQ(transfer(), (TransferSnapshot{TransferState::error, "Remote file transfer failed", 0, 0}));
    controller->handleRemoteProgress(progressPacket(2600003, 2, 0, 0, ""));
    EXPECT_EQ(transfer(), (TransferSnapshot{TransferState::completed, "文件传输完成", 1, 1}));
}

// A report that is neither progress (1) nor failure (3) ends the send; the
// next offer is then taken, not answered busy.
TEST_F(FileTransferSessionControllerTest, EveryOtherReportFlagEndsTheSend) {
    struct Case {
        uint32_t flags;
        std::string payload;
        std::string text;
        std::string logged;
    };
    const std::vector<Case> cases = {
        {2, "downloadDir=/d\nmessage=completed\n", "远端已保存到：/d", "total=1000 target=/d"},
        {0, "", "文件传输完成", "total=1000 target=- flags=0"},
        {4, "downloadDir=/e\n", "远端已保存到：/e", "total=1000 target=/e flags=4"},
        {0xFFFFFFFF, "junk", "文件传输完成", "total=1000 target=- flags=4294967295"},
    };
    startSession();
    uint64_t id = 2600001;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.flags);
        LogCapture log;
        controller->noteOfferSent(offer(id), "drop");
        controller->handleRemoteProgress(progressPacket(id, 1, 1000, 400, "currentPath=F\n"));
        controller->handleRemoteProgress(progressPacket(id, c.flags, 0, 0, c.payload));
        EXPECT_EQ(transfer(), (TransferSnapshot{TransferState::completed, c.text, 1000, 1000}));
        EXPECT_EQ(store->snapshot().message, c.text);
        EXPECT_EQ(controller->activeTransferID(), std::nullopt);
        EXPECT_TRUE(log.contains("id=" + std::to_string(id) + " " + c.logged))
            << testing::PrintToString(log.lines());
        sent.clear();
        client->steps = {{"b.bin", 700, 700, 3}};
        begin(offer(77 + id));
        settle();
        EXPECT_EQ(progressFlags().back(), 2u) << "not answered busy";
        ++id;
    }
}

// The offer decides what happens to names that exist; the local switch on
// rename overrides an overwriting offer, and without a switch (the session
// server) the offer holds.
TEST_F(FileTransferSessionControllerTest, TheOfferDecidesUnlessTheSwitchSaysRename) {
    using P = FileConflictPolicy;
    struct Case {
        P offered;
        std::optional<P> localSwitch;
        P expected;
    };
    const std::vector<Case> cases = {
        {P::rename, P::overwrite, P::rename}, {P::rename, P::rename, P::rename},
        {P::rename, std::nullopt, P::rename}, {P::overwrite, P::overwrite, P::overwrite},
        {P::overwrite, P::rename, P::rename}, {P::overwrite, std::nullopt, P::overwrite},
    };
    startSession();
    uint64_t id = 50;
    for (const auto& c : cases) {
        SCOPED_TRACE(rawString(c.offered) + " / " + (c.localSwitch ? rawString(*c.localSwitch) : "none"));
        EXPECT_EQ(receivedConflictPolicy(c.offered, c.localSwitch), c.expected);
        if (c.localSwitch) {
            localPolicy = *c.localSwitch;
            controller->setLocalConflictPolicy([this] { return localPolicy; });
        } else {
            controller->setLocalConflictPolicy(nullptr);
        }
        client->contexts.clear();
        client->steps = {{"b.bin", 700, 700, 3}};
        auto payload = offer(id++);
        payload.conflictPolicy = c.offered;
        begin(payload);
        settle();
        ASSERT_EQ(client->contexts.size(), 1u);
        EXPECT_EQ(client->contexts[0].conflictPolicy, c.expected);
    }
}

TEST_F(FileTransferSessionControllerTest, CancelledSendFreesTheNextTransfer) {
    startSession();
    controller->noteOfferSent(offer(2600001), "drop");
    controller->cancelActiveTransfer();
    EXPECT_EQ(sent.back().type, ClipboardMessageType::cancel);
    EXPECT_EQ(controller->activeTransferID(), std::nullopt);
    controller->noteOfferSent(offer(2600002), "drop");
    controller->handleRemoteCancel(2600002);
    EXPECT_EQ(controller->activeTransferID(), std::nullopt);
    sent.clear();
    client->steps = {{"b.bin", 700, 700, 3}};
    begin(offer(77));
    settle();
    EXPECT_EQ(progressFlags().back(), 2u) << "not answered busy";
}

TEST_F(FileTransferSessionControllerTest, ServerSendProgressIsThrottledAndLoggedByQuarter) {
    LogCapture log(true);
    startSession();
    controller->noteOfferSent(offer(2600001), "drop");
    for (uint64_t done = 0; done <= 1000; done += 50) {
        controller->handleLocalSendProgress({2600001, "a.bin", done, 1000});
        main->advance(0.02);
    }
    controller->handleLocalSendProgress({2600009, "other", 10, 1000});
    EXPECT_EQ(transfer(), (TransferSnapshot{TransferState::transferring, "a.bin", 1000, 1000}));
    const auto lines = log.messages("TRANSFER][SEND_HTTP_PROGRESS");
    EXPECT_LE(lines.size(), 5u);
    EXPECT_EQ(lines.back(), "id=2600001 percent=100 done=1000 total=1000 path=a.bin");
}

TEST_F(FileTransferSessionControllerTest, TargetPathOnlyInsideTheDestination) {
    LogCapture log;
    startSession();
    destination.write("inbox/.keep", "");
    TemporaryDirectory outside;
    ASSERT_EQ(::symlink(outside.path().c_str(), destination.file("linked").c_str()), 0);
    client->steps = {};
    struct Case {
        std::string targetPath;
        std::string folder;
    };
    const std::vector<Case> cases = {
        {"inbox", destination.file("inbox")}, {"", destination.path()},
        {outside.path(), destination.path()}, {"../" + lastPathComponent(outside.path()), destination.path()},
        {"linked", destination.path()},       {"missing", destination.path()},
    };
    uint64_t id = 500;
    for (const auto& c : cases) {
        auto payload = offer(++id);
        payload.targetPath = c.targetPath;
        begin(payload);
        settle();
        ASSERT_FALSE(client->contexts.empty());
        EXPECT_EQ(client->contexts.back().targetDirectory, c.folder) << c.targetPath;
    }
    EXPECT_EQ(log.count("ignored invalid targetPath="), 4u);
}

TEST_F(FileTransferSessionControllerTest, StopCancelsAndDropsEverything) {
    startSession();
    controller->cacheRemoteOffer(31, bytes(offer().encodedText()));
    controller->noteOfferSent(offer(2600001), "drop");
    controller->stop(true);
    EXPECT_FALSE(controller->remoteOffer());
    EXPECT_FALSE(controller->activeTransferID());
    EXPECT_FALSE(controller->activeGeneration());
    EXPECT_FALSE(pasteMonitorRunning);
    EXPECT_EQ(transfer(), (TransferSnapshot{TransferState::idle, "等待传输", 0, 0}));
    std::optional<PreparedFileOfferResult> result;
    controller->prepareOffer({"/tmp"}, [&](const PreparedFileOfferResult& r) { result = r; });
    ASSERT_TRUE(result && result->failure);
    EXPECT_EQ(result->failure->description(), "The remote file offer is invalid.");
}

}  // namespace
}  // namespace kavro::test
