// One PipeWire video stream of a screen, taken as shared-memory buffers (MemFd
// or MemPtr; BGRx, BGRA, RGBx or RGBA) at most at the configured frame rate,
// on a connection of its own with its own loop thread. Only the newest buffer
// is converted: it is written into the stream's pooled buffers (BGRA or NV12,
// scaled to the configured size), converting only what its damage rectangles
// (and those of the buffers skipped before it) say changed when it has them.
// Samples go to the sample queue in order. The stream ends by itself (the stop
// handler, once, on the sample queue) when the connection fails, the stream
// leaves, its size changes, or an owner calls reportStop(). stopCapture()
// closes the connection. The format it negotiates and its failures are told
// to the reporter it is given.
#pragma once

#include <pipewire/pipewire.h>

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "base/UniqueFd.h"
#include "platform/PlatformReporter.h"
#include "platform/ScreenCapture.h"
#include "platform/ScreenFrameWriter.h"

namespace kavro::platform {

class PipeWireCaptureStream final : public CaptureStream {
  public:
    PipeWireCaptureStream(uint32_t nodeID, CaptureStreamConfiguration configuration,
                          std::shared_ptr<Executor> sampleQueue,
                          ScreenCaptureBackend::SampleHandler sampleHandler,
                          ScreenCaptureBackend::StopHandler stopHandler,
                          std::shared_ptr<PlatformReporter> reporter = nullptr);
    ~PipeWireCaptureStream() override;
    PipeWireCaptureStream(const PipeWireCaptureStream&) = delete;
    PipeWireCaptureStream& operator=(const PipeWireCaptureStream&) = delete;

    // Loop, connection (to `remote`; an invalid one: this user's PipeWire) and stream, not
    // yet connected to the node; false with the reason.
    bool setUp(UniqueFd remote, std::string& error);

    std::optional<std::string> startCapture() override;
    std::optional<std::string> stopCapture() override;
    std::optional<std::string> updateConfiguration(const CaptureStreamConfiguration& configuration) override;

    // Ends the stream by itself with the reason; any thread.
    void reportStop(const std::string& reason);
    // Told every size the stream negotiates (on the loop's thread); set before startCapture().
    void setSizeHandler(std::function<void(int width, int height)> handler) {
        sizeHandler_ = std::move(handler);
    }

  private:
    CaptureStreamConfiguration configuration();
    void tearDown();
    // The loop thread's.
    void stateChanged(pw_stream_state state, const char* why);
    void paramChanged(uint32_t id, const spa_pod* param);
    void noteDamage(spa_buffer* buffer);
    void process();
    void retryHeld();

    const uint32_t nodeID_;
    std::mutex mutex_;
    CaptureStreamConfiguration configuration_;
    const std::shared_ptr<Executor> sampleQueue_;
    const ScreenCaptureBackend::SampleHandler sampleHandler_;
    const ScreenCaptureBackend::StopHandler stopHandler_;
    const std::shared_ptr<PlatformReporter> reporter_;
    std::function<void(int, int)> sizeHandler_;
    std::atomic<bool> stopped_{false};
    std::atomic<bool> reported_{false};

    pw_thread_loop* loop_ = nullptr;
    pw_context* context_ = nullptr;
    pw_core* core_ = nullptr;
    pw_stream* stream_ = nullptr;
    spa_hook coreListener_{};
    spa_hook streamListener_{};
    spa_source* retryTimer_ = nullptr;
    bool connected_ = false;

    // The loop thread's own.
    bool streamed_ = false;
    int width_ = 0;
    int height_ = 0;
    uint32_t format_ = 0;
    pw_buffer* held_ = nullptr;  // the newest buffer, waiting for a pooled one
    MediaTime heldArrival_;
    // What changed since the last written frame; none: everything (the first frame too).
    std::optional<std::vector<PixelRegion>> pendingDamage_;
    ScreenFrameWriter writer_;
    std::vector<uint8_t> swapped_;
};

}  // namespace kavro::platform
