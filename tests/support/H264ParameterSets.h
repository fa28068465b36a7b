// Hand-written H.264 units for tests that need a stream's claims rather than
// its pictures: a baseline SPS of any size in macroblocks, a PPS for it and an
// IDR slice header, each a NAL unit with its header byte (no start code).
#pragma once

#include <cstdint>
#include <vector>

#include "model/Bytes.h"

namespace kavro::test {

// Picture order type 2, frame macroblocks only, no cropping, no VUI.
Bytes baselineSequenceParameterSet(uint32_t widthInMacroblocks, uint32_t heightInMacroblocks);
Bytes baselinePictureParameterSet();
// The start of an I slice of that SPS and PPS; what follows the header is filler.
Bytes baselineIDRSlice();
// The units behind 4-byte start codes, as one access unit.
Bytes annexBAccessUnit(const std::vector<Bytes>& units);

}  // namespace kavro::test
