#include "platform/ScreenFrameWriter.h"

#include <algorithm>

namespace kavro::platform {

ScreenFrameWriter::ScreenFrameWriter() = default;
ScreenFrameWriter::~ScreenFrameWriter() = default;

void ScreenFrameWriter::configure(PixelFormat format, int width, int height, size_t depth) {
    depth = std::max<size_t>(depth, 1);
    if (pool_ && pool_->format() == format && pool_->width() == width && pool_->height() == height &&
        depth_ == depth) {
        return;
    }
    pool_ = std::make_unique<PixelBufferPool>(format, width, height, depth);
    depth_ = depth;
    staleness_.clear();
    changeUnknown_ = true;
}

bool ScreenFrameWriter::isPoolExhausted() const {
    return !pool_ || (pool_->idleCount() == 0 && pool_->allocationCount() >= depth_);
}

bool ScreenFrameWriter::isMostOf(const std::vector<PixelRegion>& damage, int width, int height) {
    return regionArea(damage) * 2 > static_cast<int64_t>(width) * height;
}

std::optional<ScreenFrameWriter::Frame> ScreenFrameWriter::write(
    const uint8_t* image, size_t pitch, int width, int height,
    const std::optional<std::vector<PixelRegion>>& damage) {
    if (isPoolExhausted()) return std::nullopt;
    const bool whole = !damage || isMostOf(*damage, width, height);
    std::vector<PixelRegion> changed;
    if (!whole) {
        for (const auto& r : *damage) {
            const auto inside = clippedRegion(r, width, height);
            if (inside.width > 0 && inside.height > 0) {
                changed.push_back(scaledRegion(inside, width, height, pool_->width(), pool_->height()));
            }
        }
    }
    auto buffer = pool_->acquire();
    if (!fill(*buffer, image, pitch, width, height, whole, changed)) return std::nullopt;
    Frame frame{std::move(buffer), std::nullopt};
    if (!whole && !changeUnknown_) frame.changedRegions = std::move(changed);
    changeUnknown_ = false;
    return frame;
}

bool ScreenFrameWriter::fill(PixelBuffer& buffer, const uint8_t* image, size_t pitch, int width, int height,
                             bool whole, const std::vector<PixelRegion>& changed) {
    const uint8_t* memory = buffer.data(0);
    auto it = std::find_if(staleness_.begin(), staleness_.end(),
                           [&](const BufferStaleness& s) { return s.memory == memory; });
    // A buffer not seen before is a new one and lacks everything. No more
    // buffers are out than the pool keeps (the queue depth), so it frees
    // none while it lives: a new one never has the memory of one seen before.
    if (it == staleness_.end()) {
        staleness_.push_back({memory, true, {}});
        it = staleness_.end() - 1;
    }
    for (auto& other : staleness_) {
        if (other.memory == memory || other.whole) continue;
        if (whole) {
            other.whole = true;
            continue;
        }
        other.regions.insert(other.regions.end(), changed.begin(), changed.end());
        mergeRegions(other.regions, maxRegions);
    }
    bool converted = false;
    if (whole || it->whole) {
        converted = converter_.convert(image, pitch, width, height, buffer);
    } else {
        it->regions.insert(it->regions.end(), changed.begin(), changed.end());
        mergeRegions(it->regions, maxRegions);
        converted = converter_.convertRegions(image, pitch, width, height, buffer, it->regions);
    }
    // A failed conversion leaves the buffer in doubt.
    it->whole = !converted;
    it->regions.clear();
    return converted;
}

}  // namespace kavro::platform
