// A scripted H.264 decompression engine: formats of a chosen size, decode
// results from a list, and pictures handed out at once or held until the test
// releases them (as pictures still inside a real engine).
#pragma once

#include <deque>
#include <memory>
#include <mutex>
#include <vector>

#include "platform/H264Decompression.h"

namespace kavro::test {

class FakeH264DecompressionFactory final : public platform::H264DecompressionFactory {
  public:
    struct Held {
        std::shared_ptr<void> context;
        platform::H264DecodeOutputCallback callback;
    };

    platform::H264FormatCreation createFormat(ByteView sequenceParameterSet,
                                              ByteView pictureParameterSet) override;
    platform::H264DecompressionCreation createSession(const platform::H264DecompressionFormat& format,
                                                      platform::H264DecodeOutputCallback callback) override;

    // Delivers every held picture to the callback of the session that took it.
    void releaseHeld();

    std::mutex mutex;
    int32_t formatStatus = platform::h264DecodeStatusOK;
    int32_t sessionStatus = platform::h264DecodeStatusOK;
    int32_t width = 64;
    int32_t height = 32;
    std::deque<int32_t> decodeStatuses;  // consumed one per decodeFrame; OK once empty
    bool holdPictures = false;
    int sessionsCreated = 0;
    int sessionsInvalidated = 0;
    std::vector<platform::H264DecodeSample> submitted;
    std::vector<Held> held;
};

}  // namespace kavro::test
