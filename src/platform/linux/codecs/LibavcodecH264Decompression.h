// The Linux H.264 decompression engine: libavcodec's H.264 decoder in low-delay
// mode with slice threads (frame threads would hold every picture back by a
// frame), set up from the cached SPS/PPS as an avcC record so the
// length-prefixed access units go in unchanged. Pictures leave as NV12 buffers
// whose luma plane is the decoder's own (no copy); the chroma planes are
// interleaved once into pooled memory.
#pragma once

#include <memory>

#include "platform/H264Decompression.h"

namespace kavro::platform {

class LibavcodecH264DecompressionFactory final : public H264DecompressionFactory {
  public:
    // Slice threads per session; 0 lets libavcodec choose (about one per core).
    // One makes a session cheap to set up where thousands are (the fuzz target).
    explicit LibavcodecH264DecompressionFactory(int sliceThreads = 0);
    H264FormatCreation createFormat(ByteView sequenceParameterSet, ByteView pictureParameterSet) override;
    H264DecompressionCreation createSession(const H264DecompressionFormat& format,
                                            H264DecodeOutputCallback callback) override;

  private:
    int sliceThreads_;
};

}  // namespace kavro::platform
