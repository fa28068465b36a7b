#include "video_receive/drawing/VideoFilterPlan.h"

#include <algorithm>
#include <cmath>

#include "video_receive/drawing/VideoFilterMath.h"

namespace kavro {

using platform::VideoFilterStep;

namespace {

using Row = std::vector<std::pair<int, double>>;
using Kind = VideoFilterStep::Kind;

int clampIndex(int index, int length) {
    return std::clamp(index, 0, length - 1);
}

// Sorted by index, one entry per index.
void mergeRow(Row& row) {
    std::sort(row.begin(), row.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    Row merged;
    for (const auto& [index, weight] : row) {
        if (!merged.empty() && merged.back().first == index) {
            merged.back().second += weight;
        } else {
            merged.emplace_back(index, weight);
        }
    }
    std::erase_if(merged, [](const auto& entry) { return entry.second == 0.0; });
    row = std::move(merged);
}

// Taps whose indices may lie outside the input, clamped onto its edges.
FilterAxis clampedAxis(int inputLength, const std::vector<FilterTaps>& taps) {
    FilterAxis axis{inputLength, std::vector<Row>(taps.size())};
    for (size_t i = 0; i < taps.size(); ++i) {
        Row& row = axis.rows[i];
        for (size_t k = 0; k < taps[i].weights.size(); ++k) {
            row.emplace_back(clampIndex(taps[i].first + static_cast<int>(k), inputLength),
                             taps[i].weights[k]);
        }
        mergeRow(row);
    }
    return axis;
}

// A linear sample at a continuous position (sample k spans [k, k + 1)), scaled.
void addLinearSample(Row& row, double position, int inputLength, double scale) {
    const double u = position - 0.5;
    const int left = static_cast<int>(std::floor(u));
    const double t = u - left;
    row.emplace_back(clampIndex(left, inputLength), (1 - t) * scale);
    row.emplace_back(clampIndex(left + 1, inputLength), t * scale);
}

// The mean of n linear samples spread evenly over each output's footprint (n = 1: at its centre).
FilterAxis linearAxis(int inputLength, int outputLength, int n) {
    FilterAxis axis{inputLength, std::vector<Row>(static_cast<size_t>(outputLength))};
    const double footprint = static_cast<double>(inputLength) / outputLength;
    for (int i = 0; i < outputLength; ++i) {
        Row& row = axis.rows[static_cast<size_t>(i)];
        const double centre = (i + 0.5) * footprint;
        for (int k = 0; k < n; ++k) {
            const double offset = (k + 0.5) / n - 0.5;
            addLinearSample(row, centre + offset * footprint, inputLength, 1.0 / n);
        }
        mergeRow(row);
    }
    return axis;
}

FilterAxis nearestAxis(int inputLength, int outputLength) {
    FilterAxis axis{inputLength, std::vector<Row>(static_cast<size_t>(outputLength))};
    for (int i = 0; i < outputLength; ++i) {
        // Whole numbers: the source sample under the output centre without rounding doubt.
        const auto index = (2LL * i + 1) * inputLength / (2LL * outputLength);
        axis.rows[static_cast<size_t>(i)] = {{clampIndex(static_cast<int>(index), inputLength), 1.0}};
    }
    return axis;
}

}  // namespace

bool FilterAxis::isIdentity() const {
    if (inputLength != outputLength()) return false;
    for (int i = 0; i < outputLength(); ++i) {
        const Row& row = rows[static_cast<size_t>(i)];
        if (row.size() != 1 || row[0].first != i || row[0].second != 1.0) return false;
    }
    return true;
}

FilterAxis FilterAxis::identity(int length) {
    FilterAxis axis{length, std::vector<Row>(static_cast<size_t>(length))};
    for (int i = 0; i < length; ++i) axis.rows[static_cast<size_t>(i)] = {{i, 1.0}};
    return axis;
}

FilterAxis resampleAxis(const VideoFilterStep& step, int inputLength, int outputLength) {
    inputLength = std::max(inputLength, 1);
    outputLength = std::max(outputLength, 1);
    switch (step.kind) {
        case Kind::lanczos:
            return clampedAxis(inputLength, resampleTaps(inputLength, outputLength, 3.0, lanczos3));
        case Kind::bicubic:
            return clampedAxis(inputLength, resampleTaps(inputLength, outputLength, 2.0, [&](double x) {
                                   return cubicBC(x, step.a, step.b);
                               }));
        case Kind::nearestNeighbor:
            return nearestAxis(inputLength, outputLength);
        case Kind::area2:
            return linearAxis(inputLength, outputLength, 2);
        case Kind::area4:
            return linearAxis(inputLength, outputLength, 4);
        default:
            return linearAxis(inputLength, outputLength, 1);
    }
}

FilterAxis gaussianAxis(int length, double sigma) {
    length = std::max(length, 1);
    return clampedAxis(length, gaussianTaps(length, sigma));
}

FilterAxis composeAxes(const FilterAxis& first, const FilterAxis& second) {
    FilterAxis axis{first.inputLength, std::vector<Row>(second.rows.size())};
    for (size_t i = 0; i < second.rows.size(); ++i) {
        Row& row = axis.rows[i];
        for (const auto& [middle, weight] : second.rows[i]) {
            for (const auto& [index, inner] : first.rows[static_cast<size_t>(middle)]) {
                row.emplace_back(index, weight * inner);
            }
        }
        mergeRow(row);
    }
    return axis;
}

FilterTapTable tapTable(const FilterAxis& axis, const FilterAxis* second) {
    FilterTapTable table;
    table.outputLength = axis.outputLength();
    table.tables = second ? 2 : 1;
    const FilterAxis* axes[2] = {&axis, second};
    std::vector<std::pair<int, int>> spans(static_cast<size_t>(table.outputLength), {0, 0});
    table.tapCount = 1;
    for (int i = 0; i < table.outputLength; ++i) {
        int low = INT32_MAX;
        int high = INT32_MIN;
        for (int t = 0; t < table.tables; ++t) {
            for (const auto& entry : axes[t]->rows[static_cast<size_t>(i)]) {
                low = std::min(low, entry.first);
                high = std::max(high, entry.first);
            }
        }
        if (low > high) low = high = 0;
        spans[static_cast<size_t>(i)] = {low, high};
        table.tapCount = std::max(table.tapCount, high - low + 1);
    }
    table.first.resize(static_cast<size_t>(table.outputLength));
    table.weights.assign(static_cast<size_t>(table.outputLength) * table.tapCount * table.tables, 0.0f);
    for (int i = 0; i < table.outputLength; ++i) {
        // Moved back where needed so that every tap, padding included, reads inside the input.
        const int first =
            std::max(0, std::min(spans[static_cast<size_t>(i)].first, axis.inputLength - table.tapCount));
        table.first[static_cast<size_t>(i)] = first;
        for (int t = 0; t < table.tables; ++t) {
            for (const auto& [index, weight] : axes[t]->rows[static_cast<size_t>(i)]) {
                const size_t at =
                    (static_cast<size_t>(i) * table.tapCount + static_cast<size_t>(index - first)) *
                        table.tables +
                    static_cast<size_t>(t);
                table.weights[at] += static_cast<float>(weight);
            }
        }
    }
    return table;
}

bool VideoFilterStage::isPointwise() const {
    return kind == Kind::separable && sharpen == Sharpen::none && horizontal.isIdentity() &&
           vertical.isIdentity();
}

VideoFilterPlan VideoFilterPlan::make(int width, int height, const std::vector<VideoFilterStep>& steps,
                                      bool linearWorkingSpace) {
    VideoFilterPlan plan;
    plan.decodeInput = linearWorkingSpace;
    auto newSeparable = [&](int w, int h) {
        VideoFilterStage stage;
        stage.horizontal = FilterAxis::identity(std::max(w, 1));
        stage.vertical = FilterAxis::identity(std::max(h, 1));
        stage.width = stage.horizontal.outputLength();
        stage.height = stage.vertical.outputLength();
        plan.stages.push_back(std::move(stage));
    };
    newSeparable(width, height);

    size_t index = 0;
    for (; index < steps.size() && VideoFilterStep::isColourOnly(steps[index].kind); ++index) {
        plan.stages[0].before.push_back(steps[index]);
    }
    // Encoding linear light straight after decoding it gives the source's values back.
    auto& before = plan.stages[0].before;
    if (linearWorkingSpace && !before.empty() && before.front().kind == Kind::linearToSRGB) {
        plan.decodeInput = false;
        before.erase(before.begin());
    }

    // Resampling and sharpening join the last stage while nothing follows its filter yet.
    auto open = [&] {
        const auto& stage = plan.stages.back();
        return stage.kind == VideoFilterStage::Kind::separable && stage.after.empty() &&
               stage.sharpen == VideoFilterStage::Sharpen::none;
    };
    for (; index < steps.size(); ++index) {
        const VideoFilterStep& step = steps[index];
        if (VideoFilterStep::isColourOnly(step.kind)) {
            plan.stages.back().after.push_back(step);
            continue;
        }
        if (step.kind == Kind::defringe) {
            VideoFilterStage stage;
            stage.kind = VideoFilterStage::Kind::defringe;
            stage.defringeAmount = step.a;
            stage.width = plan.stages.back().width;
            stage.height = plan.stages.back().height;
            plan.stages.push_back(std::move(stage));
            continue;
        }
        if (!open()) newSeparable(plan.stages.back().width, plan.stages.back().height);
        VideoFilterStage& stage = plan.stages.back();
        if (step.isResample()) {
            stage.horizontal =
                composeAxes(stage.horizontal, resampleAxis(step, stage.width, std::max(step.width, 1)));
            stage.vertical =
                composeAxes(stage.vertical, resampleAxis(step, stage.height, std::max(step.height, 1)));
            stage.width = stage.horizontal.outputLength();
            stage.height = stage.vertical.outputLength();
            continue;
        }
        const bool luminance = step.kind == Kind::sharpenLuminance;
        const double sigma = luminance ? VideoFilterStep::lumaSharpenRadius : step.a;
        stage.sharpen = luminance ? VideoFilterStage::Sharpen::luminance : VideoFilterStage::Sharpen::rgb;
        stage.sharpenIntensity = luminance ? step.a : step.b;
        stage.blurHorizontal = composeAxes(stage.horizontal, gaussianAxis(stage.width, sigma));
        stage.blurVertical = composeAxes(stage.vertical, gaussianAxis(stage.height, sigma));
    }
    return plan;
}

}  // namespace kavro
