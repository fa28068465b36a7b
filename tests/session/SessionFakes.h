// Recording stand-ins for the session controller's collaborators: the control
// channel (sends are kept with their completions, which the test completes
// when it chooses, or at once with a fixed result), the six session channels
// (both sides of video and input, audio, clipboard), the USB link client and
// the permission services (every call recorded as one text line).
#pragma once

#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "base/Text.h"
#include "session/InputChannels.h"
#include "session/PermissionOnboarding.h"
#include "session/SessionChannel.h"
#include "session/SessionControlChannel.h"
#include "session/SessionPipelineCoordinator.h"
#include "session/USBServerBridge.h"
#include "session/VideoChannels.h"

namespace kavro::test {

class FakeControlChannel final : public SessionControlChannel {
  public:
    using SendOutcome = std::variant<ControlService::SendResult, ControlSocketError>;
    using QualityOutcome = std::variant<bool, ControlSocketError>;

    struct Sent {
        DiscoveryControlMessage message;
        std::string peer;
        bool allowUDPFallback = false;
        SendCompletion completion;
    };
    struct QualitySent {
        DiscoveryControlMessage message;
        std::string peer;
        uint64_t sequence = 0;
        VideoQualityMode quality = VideoQualityMode::standard;
        QualityCompletion completion;
    };

    void start() override { starts += 1; }
    void stop() override { stops += 1; }
    void updateLocalInterface(const std::optional<LocalNetworkInterfaceSnapshot>& interface) override {
        interfaces.push_back(interface);
    }
    void setActiveVisibilityPeer(const std::optional<std::string>& address) override {
        visibilityPeers.push_back(address);
    }
    void send(const DiscoveryControlMessage& message, const std::string& peer, bool allowUDPFallback,
              SendCompletion completion) override {
        sent.push_back({message, peer, allowUDPFallback, completion});
        if (autoResult && completion) completion(*autoResult);
    }
    void sendVideoQuality(const DiscoveryControlMessage& message, const std::string& peer, uint64_t sequence,
                          VideoQualityMode quality, QualityCompletion completion) override {
        qualitySent.push_back({message, peer, sequence, quality, completion});
        if (autoQualityResult && completion) completion(*autoQualityResult);
    }

    // Verbs of the plain sends, in order ("ROVU_CONTROL_REQUEST", ...).
    std::vector<std::string> verbs() const {
        std::vector<std::string> out;
        for (const auto& entry : sent) out.emplace_back(entry.message.verb());
        return out;
    }
    size_t count(std::string_view verb) const {
        size_t n = 0;
        for (const auto& entry : sent) n += entry.message.verb() == verb;
        return n;
    }
    const Sent& last(std::string_view verb) const {
        for (auto it = sent.rbegin(); it != sent.rend(); ++it) {
            if (it->message.verb() == verb) return *it;
        }
        throw std::runtime_error("nothing sent with verb " + std::string(verb));
    }
    void complete(size_t index, const SendOutcome& outcome) { sent.at(index).completion(outcome); }

    static SendOutcome tcp() { return ControlService::SendResult{ControlTransport::tcp, 120}; }
    static SendOutcome udp() { return ControlService::SendResult{ControlTransport::udpFallback, 120}; }
    static SendOutcome failure(
        const std::string& text = "TCP control send failed and UDP fallback is disabled") {
        return ControlSocketError::message(text);
    }

    std::optional<SendOutcome> autoResult;
    std::optional<QualityOutcome> autoQualityResult;
    std::vector<Sent> sent;
    std::vector<QualitySent> qualitySent;
    std::vector<std::optional<std::string>> visibilityPeers;
    std::vector<std::optional<LocalNetworkInterfaceSnapshot>> interfaces;
    int starts = 0;
    int stops = 0;
};

// Records "<name>.start role=<role> peer=<p> local=<l> port=<n> generation=<g>" and
// "<name>.stop reason=<r>", also in `journal` when set, to see the order against
// another channel's calls; needs a restart when the test says.
template <typename Interface = SessionChannel>
class RecordingChannel : public Interface {
  public:
    explicit RecordingChannel(std::string name) : name_(std::move(name)) {}

    void start(SessionRole role, const ChannelEndpoints& endpoints) override {
        record(name_ + ".start role=" + rawString(role) + " peer=" + endpoints.peer +
               " local=" + endpoints.local + " port=" + std::to_string(endpoints.port) + startDetail() +
               " generation=" + std::to_string(endpoints.generation.rawValue));
    }
    void stop(const std::string& reason) override { record(name_ + ".stop reason=" + reason); }
    bool needsRestart(SessionGeneration) override { return restartNeeded; }

    std::vector<std::string> calls;
    std::vector<std::string>* journal = nullptr;
    bool restartNeeded = false;

  protected:
    virtual std::string startDetail() const { return ""; }
    void record(std::string call) {
        if (journal) journal->push_back(call);
        calls.push_back(std::move(call));
    }

  private:
    std::string name_;
};

class FakeControllerVideo final : public RecordingChannel<> {
  public:
    FakeControllerVideo() : RecordingChannel("video") {}
};

class FakeControllerInput final : public RecordingChannel<ControllerInputChannel> {
  public:
    FakeControllerInput() : RecordingChannel("input") {}
    void setRemoteDesktopLocked(bool locked) override { record("input.locked=" + std::to_string(locked)); }
};

class FakeControlledInput final : public RecordingChannel<> {
  public:
    FakeControlledInput() : RecordingChannel("controlledInput") {}
};

class FakeAudioChannel final : public RecordingChannel<> {
  public:
    FakeAudioChannel() : RecordingChannel("audio") {}
};

class FakeClipboardChannel final : public RecordingChannel<> {
  public:
    FakeClipboardChannel() : RecordingChannel("clipboard") {}
};

// Its starts also show the quality and sequence of the request they send with.
class FakeControlledVideo final : public RecordingChannel<ControlledVideoChannel> {
  public:
    FakeControlledVideo() : RecordingChannel("controlledVideo") {}

    void setControllerRequest(const ControllerVideoRequest& next) override { request = next; }
    std::string diagnosticSummary(SessionGeneration generation) override {
        return "video-test generation=" + std::to_string(generation.rawValue);
    }
    void traceControlRequest(const ControllerVideoRequest&, SessionGeneration, const std::string& transport,
                             uint64_t serial) override {
        traces.push_back("request transport=" + transport + " serial=" + std::to_string(serial));
    }
    void traceControlStop(SessionGeneration, const std::string& transport, uint64_t serial) override {
        traces.push_back("stop transport=" + transport + " serial=" + std::to_string(serial));
    }
    void traceVisibility(bool hidden, uint64_t viewSequence, SessionGeneration, uint64_t serial) override {
        traces.push_back("visibility hidden=" + std::to_string(hidden) +
                         " seq=" + std::to_string(viewSequence) + " serial=" + std::to_string(serial));
    }
    void applyControllerVisibility(bool hidden, uint64_t viewSequence, SessionGeneration) override {
        calls.push_back("controlledVideo.visibility hidden=" + std::to_string(hidden) +
                        " seq=" + std::to_string(viewSequence));
    }

    std::vector<std::string> traces;
    // What every later start sends with.
    ControllerVideoRequest request;

  protected:
    std::string startDetail() const override {
        return " quality=" + std::to_string(static_cast<int>(request.videoQuality)) +
               " seq=" + std::to_string(request.qualitySequence);
    }
};

// Its status is the test's to publish.
class FakeUSBServerBridge final : public USBServerBridge {
  public:
    void start(bool launchAtLogin) override {
        calls.push_back(std::string("start launch_at_login=") + (launchAtLogin ? "1" : "0"));
    }
    void disconnect() override { calls.push_back("disconnect"); }
    void setLaunchAtLoginEnabled(bool enabled) override {
        calls.push_back(std::string("launch_at_login=") + (enabled ? "1" : "0"));
    }
    void requestRefresh(const std::string& reason) override { calls.push_back("refresh " + reason); }
    Observable<KAVROUSBServerStatus>& status() override { return published; }

    Observable<KAVROUSBServerStatus> published{KAVROUSBServerStatus::offline()};
    std::vector<std::string> calls;
};

// Reports the report the test sets; requests grant when told to.
class FakePermissionServices final : public PermissionServices {
  public:
    using Status = PermissionReport::Status;

    PermissionReport currentReport() override {
        ++samples;
        // Makes every refresh a change, so each one logs its reason.
        if (alternateUSBHID)
            report.usbHID = report.usbHID == Status::unknown ? Status::unavailable : Status::unknown;
        return report;
    }
    bool preflightScreenCapture() override { return report.screenRecording == Status::granted; }
    void requestScreenCapture() override {
        calls.push_back("request screen");
        if (grantOnRequest) report.screenRecording = Status::granted;
    }
    bool isAccessibilityTrusted() override { return report.accessibility == Status::granted; }
    void requestAccessibility(platform::InputControlRequest request) override {
        calls.push_back(request == platform::InputControlRequest::byUser ? "request accessibility by user"
                                                                         : "request accessibility automatic");
        if (grantOnRequest) report.accessibility = Status::granted;
    }
    bool isPrivilegedServiceInstalled() override { return report.privilegedService == Status::granted; }
    void openPrivacySettings(const std::string& anchor) override { calls.push_back("open " + anchor); }
    void openSystemSettings(const std::vector<std::string>& urls) override {
        calls.push_back(urls.empty() ? "open settings" : "open " + join(urls, " | "));
    }
    Subscription observeGrants(std::function<void()> changed) override {
        return grantsChanged.subscribe(std::move(changed));
    }

    PermissionReport report;
    // Emitted by a test as the desktop tells of a changed grant (its dialog answered).
    Signal<> grantsChanged;
    bool grantOnRequest = false;
    bool alternateUSBHID = false;
    int samples = 0;
    std::vector<std::string> calls;
};

// The list a pipeline process builds, in its start order.
inline std::vector<PipelineChannel> pipelineChannels(const std::shared_ptr<SessionChannel>& video,
                                                     const std::shared_ptr<SessionChannel>& controlledVideo,
                                                     const std::shared_ptr<SessionChannel>& input,
                                                     const std::shared_ptr<SessionChannel>& controlledInput,
                                                     const std::shared_ptr<SessionChannel>& audio,
                                                     const std::shared_ptr<SessionChannel>& clipboard) {
    return {{ChannelKind::video, ChannelSide::controller, video},
            {ChannelKind::video, ChannelSide::controlled, controlledVideo},
            {ChannelKind::input, ChannelSide::controller, input},
            {ChannelKind::input, ChannelSide::controlled, controlledInput},
            {ChannelKind::audio, ChannelSide::both, audio},
            {ChannelKind::clipboard, ChannelSide::both, clipboard}};
}

}  // namespace kavro::test
