// A frame's filter chain as few passes: each resampling step (and the Gaussian
// of a sharpening step) is, per axis, a matrix of weights from input to output
// samples with clamped edges, and consecutive ones compose into one. The chain
// becomes stages of one separable filter each (sharpening right after the
// resampling folds into it) or a defringe, with the colour-only steps around
// them. Built once per geometry and chain; pure, callable from any thread.
#pragma once

#include <utility>
#include <vector>

#include "platform/VideoSurface.h"

namespace kavro {

// Output sample i is the sum of weight × input[index] over rows[i]; every index lies in [0, inputLength).
struct FilterAxis {
    int inputLength = 0;
    std::vector<std::vector<std::pair<int, double>>> rows;

    int outputLength() const { return static_cast<int>(rows.size()); }
    bool isIdentity() const;
    static FilterAxis identity(int length);
};

// One axis of a resampling step (`step.isResample()`), from inputLength to outputLength samples.
FilterAxis resampleAxis(const platform::VideoFilterStep& step, int inputLength, int outputLength);
// A Gaussian of deviation sigma cut beyond its whole-tap radius, over `length` samples.
FilterAxis gaussianAxis(int length, double sigma);
// `second` applied to what `first` produces.
FilterAxis composeAxes(const FilterAxis& first, const FilterAxis& second);

// An axis in the dense form a shader reads: per output, `tapCount` taps from
// first[i] on (all inside the input), with one weight per table at each tap.
// Two tables share the taps so one read of the input serves both.
struct FilterTapTable {
    int outputLength = 0;
    int tapCount = 0;
    int tables = 1;
    std::vector<int> first;
    std::vector<float> weights;  // [output][tap][table]
};
FilterTapTable tapTable(const FilterAxis& axis, const FilterAxis* second = nullptr);

struct VideoFilterStage {
    enum class Kind { separable, defringe };
    // The blurred image a folded sharpening step compares against.
    enum class Sharpen { none, luminance, rgb };

    Kind kind = Kind::separable;
    // Colour-only steps on every input sample (only the first stage has them) and on every output.
    std::vector<platform::VideoFilterStep> before;
    std::vector<platform::VideoFilterStep> after;
    FilterAxis horizontal;
    FilterAxis vertical;
    Sharpen sharpen = Sharpen::none;
    double sharpenIntensity = 0;
    // The Gaussian of the sharpening step after the main filter, per axis.
    FilterAxis blurHorizontal;
    FilterAxis blurVertical;
    double defringeAmount = 0;
    int width = 0;
    int height = 0;

    // No resampling, no sharpening: one pass does it.
    bool isPointwise() const;
};

struct VideoFilterPlan {
    // False when the chain starts by encoding linear light again: the source is then used as it comes.
    bool decodeInput = true;
    std::vector<VideoFilterStage> stages;  // at least one

    // The chain for a visible source of width × height, in linear light when `linearWorkingSpace`.
    static VideoFilterPlan make(int width, int height, const std::vector<platform::VideoFilterStep>& steps,
                                bool linearWorkingSpace);
};

}  // namespace kavro
