// A scripted H.264 engine for encoder tests: records every request, property
// and frame; answers with chosen statuses; produces a tiny length-prefixed
// sample per frame, either at once, after a delay on an executor (a slow
// engine on virtual time), or when the test releases it.
#pragma once

#include <deque>
#include <map>
#include <memory>
#include <vector>

#include "base/Executor.h"
#include "platform/H264Compression.h"

namespace kavro::test {

class FakeH264Engine final : public platform::H264CompressionFactory,
                             public std::enable_shared_from_this<FakeH264Engine> {
  public:
    struct EncodeCall {
        int session = 0;  // index into requests
        PixelBufferRef pixelBuffer;
        MediaTime presentationTime;
        MediaTime duration;
        bool forceKeyFrame = false;
    };
    struct HeldOutput {
        int session = 0;
        int32_t status = 0;
        uint32_t infoFlags = 0;
        std::optional<platform::H264EncodedSample> sample;
    };

    // Statuses consumed per call, in order; when a list runs out, success.
    std::deque<int32_t> createStatuses;
    std::deque<int32_t> encodeStatuses;
    // Sizes of the next samples' data (one unit of that length with its length field); the default is 6
    // bytes.
    std::deque<size_t> sampleSizes;
    int32_t prepareStatus = 0;
    std::map<platform::H264CompressionProperty, int32_t> propertyStatuses;

    // How outputs appear: on `outputExecutor` after `outputDelaySeconds`, at once inside
    // encodeFrame when there is no executor, or held until releaseOutput() when `holdOutputs`.
    std::shared_ptr<Executor> outputExecutor;
    double outputDelaySeconds = 0;
    bool holdOutputs = false;

    std::vector<platform::H264SessionRequest> requests;
    std::vector<std::map<platform::H264CompressionProperty, platform::H264PropertyValue>> properties;
    std::vector<EncodeCall> encodes;
    std::vector<bool> invalidated;
    std::deque<HeldOutput> heldOutputs;

    platform::H264SessionCreation createSession(const platform::H264SessionRequest& request,
                                                platform::H264OutputCallback callback) override;

    // The sample the engine produces for an encode call: SPS {67 01 02}, PPS {68 03},
    // one unit {65|41, frame index}; not a sync sample unless a key frame was forced
    // or it is the session's first frame.
    static platform::H264EncodedSample sampleFor(size_t frameIndex, bool keyFrame);
    // Delivers the oldest held output (or a replacement for it) through its session's callback.
    void releaseOutput(std::optional<HeldOutput> replacement = std::nullopt);

  private:
    friend class FakeH264Session;
    std::vector<platform::H264OutputCallback> callbacks_;
};

}  // namespace kavro::test
