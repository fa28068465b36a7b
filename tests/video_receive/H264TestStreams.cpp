#include "H264TestStreams.h"

#include <stdexcept>

#include "platform/linux/codecs/X264Compression.h"
#include "support/ManualExecutor.h"
#include "support/VideoTestFrames.h"
#include "video_send/H264Encoder.h"

namespace kavro::test {

H264TestStream encodeH264TestStream(int width, int height, int frameCount, int idrEvery) {
    constexpr int fps = 60;
    auto queue = std::make_shared<ManualExecutor>();
    auto encoder =
        H264Encoder::create({queue, std::make_shared<platform::X264CompressionFactory>(), nullptr});
    H264TestStream stream;
    const SessionGeneration generation(1);
    // Enough bits that a key frame held to about one frame's share keeps the detail the tests compare.
    encoder->configure(
        {width, height, fps, 16000000, width, height, pixelFormat420f, generation},
        [&stream](const EncodedH264Frame& frame) {
            stream.accessUnits.push_back(frame.annexB);
            stream.isKeyFrame.push_back(frame.isKeyFrame);
        },
        nullptr);
    queue->runPending();
    for (int index = 0; index < frameCount; ++index) {
        if (idrEvery > 0 && index > 0 && index % idrEvery == 0) encoder->requestKeyFrame();
        CapturedScreenFrame frame;
        frame.pixelBuffer = makeDesktopFrameNV12(width, height, 4 * index);
        frame.streamWidth = width;
        frame.streamHeight = height;
        frame.generation = generation;
        stream.sources.push_back(frame.pixelBuffer);
        encoder->submit(frame);
        queue->runPending();
        if (stream.accessUnits.size() != stream.sources.size())
            throw std::runtime_error("encoder held a frame back");
    }
    encoder->stop();
    queue->runPending();
    return stream;
}

double lumaPSNR(const PixelBuffer& a, const PixelBuffer& b) {
    return psnrPlane(a.data(0), a.pitch(0), b.data(0), b.pitch(0), a.width(), a.height());
}

}  // namespace kavro::test
