// Recording stand-ins for the session controller's collaborators: the control
// channel (sends are kept with their completions, which the test completes
// when it chooses, or at once with a fixed result), the two video channels,
// the controller's input channel, the audio channel, the USB link client and the
// permission services (every call recorded as one text line).
#pragma once

#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "base/Text.h"
#include "session/AudioChannel.h"
#include "session/InputChannels.h"
#include "session/PermissionOnboarding.h"
#include "session/SessionControlChannel.h"
#include "session/USBServerBridge.h"
#include "session/VideoChannels.h"
#include "transfer/ClipboardChannel.h"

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

class FakeControllerVideo final : public ControllerVideoChannel {
  public:
    void start(const std::string& peer, const std::string& local, uint16_t port,
               SessionGeneration generation) override {
        calls.push_back("video.start peer=" + peer + " local=" + local + " port=" + std::to_string(port) +
                        " generation=" + std::to_string(generation.rawValue));
    }
    void stop(bool clearSurface, bool resetStatus) override {
        calls.push_back("video.stop clear=" + std::to_string(clearSurface) +
                        " reset=" + std::to_string(resetStatus));
    }
    std::vector<std::string> calls;
};

class FakeControllerInput final : public ControllerInputChannel {
  public:
    void start(const std::string& peer, const std::string& local, uint16_t port,
               SessionGeneration generation) override {
        calls.push_back("input.start peer=" + peer + " local=" + local + " port=" + std::to_string(port) +
                        " generation=" + std::to_string(generation.rawValue));
    }
    void stop(const std::string& reason, bool resetStatus) override {
        calls.push_back("input.stop reason=" + reason + " reset=" + std::to_string(resetStatus));
    }
    void setRemoteDesktopLocked(bool locked) override {
        calls.push_back("input.locked=" + std::to_string(locked));
    }
    std::vector<std::string> calls;
};

class FakeControlledInput final : public ControlledInputChannel {
  public:
    void start(const std::string& peer, const std::string& local, uint16_t port,
               SessionGeneration generation) override {
        record("controlledInput.start peer=" + peer + " local=" + local + " port=" + std::to_string(port) +
               " generation=" + std::to_string(generation.rawValue));
        active = generation;
        started = true;
    }
    void stop(const std::string& reason, bool publishState) override {
        record("controlledInput.stop reason=" + reason + " publish=" + std::to_string(publishState));
        active.reset();
        started = false;
    }
    std::optional<SessionGeneration> activeGeneration() const override { return active; }
    bool serverStarted() const override { return started; }

    std::vector<std::string> calls;
    // Also written here when set, to see the order against another channel's calls.
    std::vector<std::string>* journal = nullptr;
    std::optional<SessionGeneration> active;
    bool started = false;

  private:
    void record(std::string call) {
        if (journal) journal->push_back(call);
        calls.push_back(std::move(call));
    }
};

class FakeControlledVideo final : public ControlledVideoChannel {
  public:
    void start(const std::string& peer, const std::string& local, uint16_t port,
               const ControllerVideoRequest& request, SessionGeneration generation) override {
        calls.push_back("controlledVideo.start peer=" + peer + " local=" + local +
                        " port=" + std::to_string(port) +
                        " quality=" + std::to_string(static_cast<int>(request.videoQuality)) +
                        " seq=" + std::to_string(request.qualitySequence) +
                        " generation=" + std::to_string(generation.rawValue));
        lastRequest = request;
    }
    void stop(bool resetStatus) override {
        calls.push_back("controlledVideo.stop reset=" + std::to_string(resetStatus));
    }
    bool acceptsRestartRequest(SessionGeneration) override { return acceptsRestart; }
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

    std::vector<std::string> calls;
    std::vector<std::string> traces;
    bool acceptsRestart = false;
    ControllerVideoRequest lastRequest;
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
    void requestAccessibility() override {
        calls.push_back("request accessibility");
        if (grantOnRequest) report.accessibility = Status::granted;
    }
    bool isPrivilegedServiceInstalled() override { return report.privilegedService == Status::granted; }
    void openPrivacySettings(const std::string& anchor) override { calls.push_back("open " + anchor); }
    void openSystemSettings(const std::vector<std::string>& urls) override {
        calls.push_back(urls.empty() ? "open settings" : "open " + join(urls, " | "));
    }

    PermissionReport report;
    bool grantOnRequest = false;
    bool alternateUSBHID = false;
    int samples = 0;
    std::vector<std::string> calls;
};

class FakeAudioChannel final : public AudioChannel {
  public:
    void startController(const std::string& peer, const std::string& local, uint16_t port,
                         SessionGeneration generation) override {
        record("audio.startController peer=" + peer + " local=" + local + " port=" + std::to_string(port) +
               " generation=" + std::to_string(generation.rawValue));
    }
    void startControlled(const std::string& peer, const std::string& local, uint16_t port,
                         SessionGeneration generation) override {
        record("audio.startControlled peer=" + peer + " local=" + local + " port=" + std::to_string(port) +
               " generation=" + std::to_string(generation.rawValue));
    }
    void stop(bool reset) override { record("audio.stop reset=" + std::to_string(reset)); }
    bool needsRestart(SessionGeneration) override { return restartNeeded; }

    std::vector<std::string> calls;
    // Also written here when set, to see the order against another channel's calls.
    std::vector<std::string>* journal = nullptr;
    bool restartNeeded = false;

  private:
    void record(std::string call) {
        if (journal) journal->push_back(call);
        calls.push_back(std::move(call));
    }
};

class FakeClipboardChannel final : public ClipboardChannel {
  public:
    void start(SessionRole role, bool isServer, const std::string& peer, const std::string& local,
               uint16_t port, SessionGeneration generation) override {
        calls.push_back("clipboard.start role=" + rawString(role) + " server=" + std::to_string(isServer) +
                        " peer=" + peer + " local=" + local + " port=" + std::to_string(port) +
                        " generation=" + std::to_string(generation.rawValue));
    }
    void stop(bool publish) override { calls.push_back("clipboard.stop publish=" + std::to_string(publish)); }
    bool needsRestart(SessionGeneration) override { return needsRestartResult; }

    std::vector<std::string> calls;
    bool needsRestartResult = false;
};

}  // namespace kavro::test
