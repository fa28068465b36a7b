// A session controller on fakes and virtual time: the manual main executor,
// a runtime store, a recording control channel, recording video channels and
// captured log lines (diagnostic mode, so filtered lines are kept). A test
// that sets `processes` before build() has the link ports looked up there.
#pragma once

#include <gtest/gtest.h>

#include <memory>

#include "runtime/RuntimeStore.h"
#include "session/SessionController.h"
#include "session/SessionFakes.h"
#include "support/LogCapture.h"
#include "support/ManualExecutor.h"

namespace kavro::test {

class SessionFixture : public testing::Test {
  protected:
    static constexpr const char* localAddress = "10.77.0.1";
    static constexpr const char* peerAddress = "10.77.0.2";
    static constexpr const char* topology = "1:0,0:1920x1080:1";

    void SetUp() override { build(); }

    // A fresh controller (and store) with this identity.
    void build() {
        session.reset();
        SessionControllerDependencies dependencies;
        dependencies.makeControlChannel = [this](ControlService::MessageHandler handler) {
            messageHandler = std::move(handler);
            return control;
        };
        dependencies.displayTopology = [] { return std::string(topology); };
        dependencies.processes = processes;
        session = SessionController::create(store, localIdentity, dependencies);
        coordinator = std::make_shared<SessionPipelineCoordinator>(
            pipelineChannels(video, controlledVideo, input, controlledInput, audio, clipboard),
            ControlledPipelineProfile::full);
        session->setPipelineCoordinator(coordinator, SessionChannelControls{controlledVideo, input});
        session->setVideoQualityHandler([this](VideoQualityMode mode, const std::string& text) {
            qualityReports.emplace_back(mode, text);
        });
        session->start();
    }

    static PeerIdentity identity(const std::string& id, bool mf444 = true) {
        return PeerIdentity{id, "peer-" + id, "20260825.5", mf444};
    }
    static DiscoveredPeerSnapshot discovered(const std::string& id, const std::string& address,
                                             bool mf444 = true) {
        DiscoveredPeerSnapshot peer;
        peer.id = id;
        peer.name = "peer-" + id;
        peer.ipAddress = address;
        peer.version = "20260825.5";
        peer.ports = DiscoveryAdvertisedPorts{6000, 5000, 7001, 5002, 5003};
        peer.supportsMF444 = mf444;
        return peer;
    }
    static ControllerVideoRequest request(VideoQualityMode quality = VideoQualityMode::standard,
                                          uint64_t sequence = 1) {
        return ControllerVideoRequest{0, 0, 30, 80000000, quality, sequence, true};
    }

    // The link is up with these peers listed (the first selected).
    void linkUp(std::vector<DiscoveredPeerSnapshot> peers = {},
                std::optional<std::string> local = localAddress) {
        DiscoveryInventorySnapshot inventory;
        if (local)
            inventory.localInterface =
                LocalNetworkInterfaceSnapshot{"kvlink0", "kvlink0", *local, "255.255.255.0", 7};
        inventory.peers = std::move(peers);
        store->applyDiscoveryInventory(inventory);
    }

    void deliver(DiscoveryControlMessage message, const std::string& source = peerAddress,
                 const std::string& transport = "tcp") {
        session->handleControlMessage(IncomingControlEnvelope{source, std::move(message)}, transport);
    }
    void deliverRequest(const PeerIdentity& from, const std::string& source = peerAddress,
                        ControllerVideoRequest videoRequest = request()) {
        deliver(DiscoveryControlMessage{DiscoveryControlMessage::ControlRequest{from, videoRequest}}, source);
    }
    void deliverStop(const PeerIdentity& from, const std::string& source = peerAddress) {
        deliver(DiscoveryControlMessage{DiscoveryControlMessage::ControlStop{from}}, source);
    }

    // Controller session with the listed peer, delivered over TCP and showing its first frame.
    void connectAsController(const DiscoveredPeerSnapshot& peer) {
        linkUp({peer});
        session->connectSelectedPeer();
        control->complete(control->sent.size() - 1, FakeControlChannel::tcp());
        main->runPending();
        session->handleFirstVideoFrame(generation());
    }
    // Controlled session of `from`, its first frame sent.
    void connectAsControlled(const PeerIdentity& from, const std::string& source = peerAddress) {
        deliverRequest(from, source);
        session->handleFirstVideoFrameSent(generation());
    }

    SessionState state() const { return store->snapshot().session; }
    SessionRole role() const { return store->snapshot().role; }
    SessionGeneration generation() const { return store->snapshot().generation; }
    uint64_t generationValue() const { return generation().rawValue; }
    const std::string& message() const { return store->snapshot().message; }

    ScopedManualMainExecutor main;
    LogCapture log{true};
    PeerIdentity localIdentity{"ROVU-MAC-local-AB12", "local", "20260825.5", true};
    std::shared_ptr<RuntimeStore> store = std::make_shared<RuntimeStore>();
    std::shared_ptr<FakeControlChannel> control = std::make_shared<FakeControlChannel>();
    std::shared_ptr<FakeControllerVideo> video = std::make_shared<FakeControllerVideo>();
    std::shared_ptr<FakeControlledVideo> controlledVideo = std::make_shared<FakeControlledVideo>();
    std::shared_ptr<FakeControllerInput> input = std::make_shared<FakeControllerInput>();
    std::shared_ptr<FakeControlledInput> controlledInput = std::make_shared<FakeControlledInput>();
    std::shared_ptr<FakeAudioChannel> audio = std::make_shared<FakeAudioChannel>();
    std::shared_ptr<FakeClipboardChannel> clipboard = std::make_shared<FakeClipboardChannel>();
    std::shared_ptr<SessionPipelineCoordinator> coordinator;
    std::shared_ptr<SessionController> session;
    // Who holds the link ports; none (the default): nothing is ever looked up.
    std::shared_ptr<const platform::ProcessTable> processes;
    ControlService::MessageHandler messageHandler;
    std::vector<std::pair<VideoQualityMode, std::string>> qualityReports;
};

}  // namespace kavro::test
