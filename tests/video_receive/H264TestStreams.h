// H.264 access units for the decoder tests, made by our own encoder on the
// x264 engine: a short scrolling-desktop sequence in Annex B (parameter sets
// before every key frame, no B-frames), with the source pictures kept to
// compare decoded output against.
#pragma once

#include <cstdint>
#include <vector>

#include "model/Bytes.h"
#include "model/PixelBuffer.h"

namespace kavro::test {

struct H264TestStream {
    std::vector<Bytes> accessUnits;
    std::vector<PixelBufferRef> sources;  // NV12, full range, BT.709, one per access unit
    std::vector<bool> isKeyFrame;
};

// idrEvery: a key frame requested at every n-th frame (0: only the first).
H264TestStream encodeH264TestStream(int width, int height, int frameCount, int idrEvery = 0);

// Luma PSNR of two NV12 pictures of one size.
double lumaPSNR(const PixelBuffer& a, const PixelBuffer& b);

}  // namespace kavro::test
