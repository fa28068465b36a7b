#include "model/PixelBuffer.h"

namespace kavro {

namespace {
size_t alignUp(size_t value, size_t alignment) {
    return (value + alignment - 1) / alignment * alignment;
}

std::vector<PixelBuffer::Plane> planesIn(uint8_t* base, const PixelBufferLayout& layout) {
    std::vector<PixelBuffer::Plane> planes;
    for (size_t i = 0; i < layout.pitches.size(); ++i) {
        planes.push_back({base + layout.offsets[i], layout.pitches[i], layout.widths[i], layout.heights[i]});
    }
    return planes;
}
}  // namespace

PixelBufferLayout PixelBufferLayout::of(PixelFormat format, int width, int height) {
    PixelBufferLayout layout;
    auto add = [&](size_t rowBytes, int planeWidth, int rows) {
        size_t pitch = alignUp(rowBytes, 64);
        layout.offsets.push_back(layout.totalBytes);
        layout.pitches.push_back(pitch);
        layout.widths.push_back(planeWidth);
        layout.heights.push_back(rows);
        layout.totalBytes += pitch * static_cast<size_t>(rows);
    };
    size_t w = static_cast<size_t>(width > 0 ? width : 0);
    int h = height > 0 ? height : 0;
    if (format == PixelFormat::bgra) {
        add(w * 4, static_cast<int>(w), h);
    } else {
        add(w, static_cast<int>(w), h);
        int chromaWidth = static_cast<int>((w + 1) / 2);
        add(static_cast<size_t>(chromaWidth) * 2, chromaWidth, (h + 1) / 2);
    }
    return layout;
}

std::shared_ptr<PixelBuffer> PixelBuffer::make(PixelFormat format, int width, int height) {
    auto layout = PixelBufferLayout::of(format, width, height);
    std::shared_ptr<uint8_t[]> memory(new (std::align_val_t(64))
                                          uint8_t[layout.totalBytes > 0 ? layout.totalBytes : 1],
                                      [](uint8_t* p) { ::operator delete[](p, std::align_val_t(64)); });
    auto planes = planesIn(memory.get(), layout);
    return std::make_shared<PixelBuffer>(format, width, height, std::move(planes), std::move(memory));
}

std::shared_ptr<PixelBuffer> PixelBuffer::wrap(PixelFormat format, int width, int height,
                                               std::vector<Plane> planes, std::shared_ptr<void> owner) {
    return std::make_shared<PixelBuffer>(format, width, height, std::move(planes), std::move(owner));
}

PixelBufferPool::PixelBufferPool(PixelFormat format, int width, int height, size_t capacity)
    : format_(format), width_(width), height_(height), shared_(std::make_shared<Shared>()) {
    shared_->capacity = capacity;
}

PixelBufferRef PixelBufferPool::acquire() {
    auto layout = PixelBufferLayout::of(format_, width_, height_);
    std::unique_ptr<uint8_t[]> block;
    {
        std::lock_guard lock(shared_->mutex);
        if (!shared_->idle.empty()) {
            block = std::move(shared_->idle.back());
            shared_->idle.pop_back();
        } else {
            ++shared_->allocations;
        }
    }
    if (!block) block.reset(new uint8_t[layout.totalBytes > 0 ? layout.totalBytes : 1]);
    uint8_t* base = block.get();
    // The owner gives the block back to the pool (if it still exists) when the last reference goes.
    std::weak_ptr<Shared> weak = shared_;
    std::shared_ptr<void> owner(block.release(), [weak](void* p) {
        std::unique_ptr<uint8_t[]> memory(static_cast<uint8_t*>(p));
        if (auto shared = weak.lock()) {
            std::lock_guard lock(shared->mutex);
            if (shared->idle.size() < shared->capacity) shared->idle.push_back(std::move(memory));
        }
    });
    return std::make_shared<PixelBuffer>(format_, width_, height_, planesIn(base, layout), std::move(owner));
}

uint32_t pixelFormatFourCC(const PixelBuffer& buffer) {
    if (buffer.format() == PixelFormat::bgra) return pixelFormatBGRA;
    return buffer.colorRange == ColorRange::full ? pixelFormat420f : pixelFormat420v;
}

size_t PixelBufferPool::idleCount() const {
    std::lock_guard lock(shared_->mutex);
    return shared_->idle.size();
}

size_t PixelBufferPool::allocationCount() const {
    std::lock_guard lock(shared_->mutex);
    return shared_->allocations;
}

}  // namespace kavro
