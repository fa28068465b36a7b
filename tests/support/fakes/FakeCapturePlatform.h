// Scripted stand-ins for the platform's display, capture, lock-state and HDR
// services, handed to the code under test in place of the real ones, so a
// test sees only what it scripted.
#pragma once

#include <atomic>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/Observable.h"
#include "platform/DisplayHDR.h"
#include "platform/Displays.h"
#include "platform/ScreenCapture.h"
#include "platform/ScreenLock.h"

namespace kavro::test {

class FakeDisplayServices final : public platform::DisplayServices {
  public:
    struct Display {
        uint32_t id = 0;
        platform::DisplayBounds bounds;
        std::optional<platform::DisplayMode> mode;
        int64_t pixelsWide = 0;
        int64_t pixelsHigh = 0;
    };

    // One display of the given pixel size at the origin, in the given order; the first is main.
    void setDisplays(std::vector<Display> displays, std::optional<uint32_t> mainID = std::nullopt);
    void setSingleDisplay(uint32_t id, int64_t width, int64_t height);
    void setQueryFails(bool fails);

    std::optional<std::vector<uint32_t>> onlineDisplayList() const override;
    uint32_t mainDisplayID() const override;
    platform::DisplayBounds bounds(uint32_t displayID) const override;
    std::optional<platform::DisplayMode> currentMode(uint32_t displayID) const override;
    int64_t pixelsWide(uint32_t displayID) const override;
    int64_t pixelsHigh(uint32_t displayID) const override;

  private:
    std::optional<Display> find(uint32_t id) const;
    mutable std::mutex mutex_;
    std::vector<Display> displays_;
    uint32_t mainID_ = 0;
    bool fails_ = false;
};

class FakeCaptureStream final : public platform::CaptureStream {
  public:
    uint32_t displayID = 0;
    platform::CaptureStreamConfiguration configuration;
    std::vector<platform::CaptureStreamConfiguration> updates;
    std::optional<std::string> startError;
    int startCount = 0;
    int stopCount = 0;
    platform::ScreenCaptureBackend::SampleHandler sampleHandler;
    platform::ScreenCaptureBackend::StopHandler stopHandler;
    std::shared_ptr<Executor> sampleQueue;

    std::optional<std::string> startCapture() override;
    std::optional<std::string> stopCapture() override;
    std::optional<std::string> updateConfiguration(const platform::CaptureStreamConfiguration& c) override;

    // Posts a sample to the stream's queue, as the system would.
    void deliver(platform::CaptureSample sample);
    // A complete sample with a fresh buffer of the configured size and format.
    void deliverFrame(std::optional<std::string> transfer = std::nullopt);
    void deliverIdle();
};

class FakeScreenCaptureBackend final : public platform::ScreenCaptureBackend {
  public:
    std::atomic<bool> accessGranted{true};
    std::atomic<bool> grantOnRequest{false};
    std::atomic<int> requestCount{0};
    std::optional<std::string> contentError;
    std::vector<platform::CaptureDisplay> displays{{1, 1920, 1080}};
    std::optional<std::string> makeStreamError;
    std::optional<std::string> screenshotError;
    std::vector<std::shared_ptr<FakeCaptureStream>> streams;
    int screenshotCount = 0;

    // Grants in a dialog of its own, as a Wayland desktop's portal: says when access changed.
    std::atomic<bool> asksInDialogBox{false};
    Signal<> accessChanged;

    bool preflightAccess() override { return accessGranted; }
    bool requestAccess() override;
    bool asksInDialog() const override { return asksInDialogBox; }
    Subscription observeAccess(std::function<void()> changed) override {
        return accessChanged.subscribe(std::move(changed));
    }
    // The person answered the dialog (or the desktop ended the share): access is `granted` now.
    void changeAccess(bool granted) {
        accessGranted = granted;
        accessChanged.emit();
    }
    std::optional<platform::ShareableContent> shareableContent(std::string& error) override;
    std::shared_ptr<platform::CaptureStream> makeStream(
        uint32_t displayID, const platform::CaptureStreamConfiguration& configuration,
        std::shared_ptr<Executor> sampleQueue, SampleHandler sampleHandler, StopHandler stopHandler,
        std::string& error) override;
    PixelBufferRef screenshot(uint32_t displayID, int64_t width, int64_t height, std::string& error) override;

    std::shared_ptr<FakeCaptureStream> lastStream() const {
        return streams.empty() ? nullptr : streams.back();
    }
};

class FakeScreenLockState final : public platform::ScreenLockState {
  public:
    std::atomic<bool> locked{false};
    bool isScreenLocked() const override { return locked; }
};

class FakeDisplayHDRServices final : public platform::DisplayHDRServices {
  public:
    // Probes answered in order; the last one repeats.
    std::deque<platform::DisplayHDRProbe> probes{platform::DisplayHDRProbe{}};
    // Script outputs answered in order (exit status 0); when empty, status -1 "unavailable".
    std::deque<std::string> scriptOutputs;
    std::vector<std::string> scripts;
    int launched = 0;
    int openedSettings = 0;

    platform::DisplayHDRProbe probe(uint32_t displayID) override;
    void runScript(const std::string& script, ScriptCompletion completion) override;
    void launchScript(const std::string&) override { ++launched; }
    void openDisplaysSettings() override { ++openedSettings; }

    static platform::DisplayHDRProbe sdr() { return {1, 1.0, 1.0, false, "sRGB"}; }
    static platform::DisplayHDRProbe hdr() { return {1, 2.0, 4.0, true, "ITU-R_2100_PQ"}; }
};

// The four fakes, one display of 1920x1080 to start with.
class FakeCapturePlatform {
  public:
    FakeCapturePlatform();

    std::shared_ptr<FakeDisplayServices> displays = std::make_shared<FakeDisplayServices>();
    std::shared_ptr<FakeScreenCaptureBackend> capture = std::make_shared<FakeScreenCaptureBackend>();
    std::shared_ptr<FakeScreenLockState> lock = std::make_shared<FakeScreenLockState>();
    std::shared_ptr<FakeDisplayHDRServices> hdr = std::make_shared<FakeDisplayHDRServices>();
};

}  // namespace kavro::test
