#include "video_receive/VideoRenderer.h"

#include <chrono>

#include "runtime/Logger.h"

namespace kavro {

namespace {
constexpr uint32_t fourCC(char a, char b, char c, char d) {
    return (static_cast<uint32_t>(static_cast<uint8_t>(a)) << 24) |
           (static_cast<uint32_t>(static_cast<uint8_t>(b)) << 16) |
           (static_cast<uint32_t>(static_cast<uint8_t>(c)) << 8) |
           static_cast<uint32_t>(static_cast<uint8_t>(d));
}
}  // namespace

uint32_t pixelFormatCode(const PixelBuffer& buffer) {
    if (buffer.format() == PixelFormat::bgra) return fourCC('B', 'G', 'R', 'A');
    return buffer.colorRange == ColorRange::full ? fourCC('4', '2', '0', 'f') : fourCC('4', '2', '0', 'v');
}

std::string fourCCOrDecimalText(uint32_t code) {
    std::string text;
    for (int shift = 24; shift >= 0; shift -= 8) {
        const auto byte = static_cast<uint8_t>(code >> shift);
        if (byte > 0x7F) return std::to_string(code);
        text.push_back(static_cast<char>(byte));
    }
    return text;
}

std::shared_ptr<VideoRenderer> VideoRenderer::make(std::shared_ptr<platform::VideoSurface> surface,
                                                   std::shared_ptr<Executor> renderQueue) {
    std::shared_ptr<SerialQueue> ownedQueue;
    if (!renderQueue) {
        ownedQueue = std::make_shared<SerialQueue>("com.kavro.video.render");
        renderQueue = ownedQueue;
    }
    std::shared_ptr<VideoRenderer> renderer(
        new VideoRenderer(std::move(surface), std::move(renderQueue), std::move(ownedQueue)));
    std::weak_ptr<VideoRenderer> weak = renderer;
    renderer->surface_->setGeometryHandler([weak](const platform::VideoSurface::Geometry& geometry) {
        if (auto self = weak.lock()) self->updateSurfaceGeometry(geometry);
    });
    return renderer;
}

VideoRenderer::VideoRenderer(std::shared_ptr<platform::VideoSurface> surface,
                             std::shared_ptr<Executor> renderQueue, std::shared_ptr<SerialQueue> ownedQueue)
    : surface_(std::move(surface)),
      renderQueue_(std::move(renderQueue)),
      ownedQueue_(std::move(ownedQueue)) {}

VideoRenderer::~VideoRenderer() {
    if (ownedQueue_) ownedQueue_->stop();
}

void VideoRenderer::setRenderMode(VideoRenderMode mode) {
    {
        std::lock_guard lock(configurationLock_);
        if (mode == renderMode_) return;
        renderMode_ = mode;
        viewport_ = VideoViewportSnapshot::reset(mode);
        lastScaleLogSignature_.clear();
    }
    logInfo("VIDEO][RENDER][MODE", "mode=" + rawString(mode));
}

void VideoRenderer::enqueue(DecodedVideoFrame frame, Completion completion) {
    if (!completion) completion = [](uint32_t, SessionGeneration) {};
    {
        std::lock_guard lock(frameLock_);
        if (stopped_) return;
        newestFrame_ = std::move(frame);
        newestCompletion_ = std::move(completion);
        if (renderScheduled_) return;
        renderScheduled_ = true;
    }
    std::weak_ptr<VideoRenderer> weak = shared_from_this();
    renderQueue_->post([weak] {
        if (auto self = weak.lock()) self->drainFrames();
    });
}

void VideoRenderer::drainFrames() {
    std::unique_lock lock(frameLock_);
    while (newestFrame_ && newestCompletion_ && !stopped_) {
        DecodedVideoFrame frame = std::move(*newestFrame_);
        Completion completion = std::move(newestCompletion_);
        newestFrame_.reset();
        newestCompletion_ = nullptr;
        lock.unlock();
        if (render(frame)) completion(frame.frameID, frame.generation);
        lock.lock();
    }
    renderScheduled_ = false;
}

void VideoRenderer::clear() {
    {
        std::lock_guard lock(frameLock_);
        newestFrame_.reset();
        newestCompletion_ = nullptr;
    }
    {
        std::lock_guard lock(configurationLock_);
        viewport_ = VideoViewportSnapshot::reset(renderMode_);
    }
    std::weak_ptr<VideoRenderer> weak = shared_from_this();
    renderQueue_->post([weak] {
        if (auto self = weak.lock()) self->presentClearFrame();
    });
}

void VideoRenderer::stop() {
    std::lock_guard lock(frameLock_);
    stopped_ = true;
    newestFrame_.reset();
    newestCompletion_ = nullptr;
}

VideoRenderMode VideoRenderer::renderMode() const {
    std::lock_guard lock(configurationLock_);
    return renderMode_;
}

VideoViewportSnapshot VideoRenderer::viewport() const {
    std::lock_guard lock(configurationLock_);
    return viewport_;
}

void VideoRenderer::updateSurfaceGeometry(const platform::VideoSurface::Geometry& geometry) {
    std::lock_guard lock(configurationLock_);
    surfaceGeometry_ = geometry;
    lastScaleLogSignature_.clear();
}

void VideoRenderer::presentClearFrame() {
    surface_->presentBlack();
}

bool VideoRenderer::render(const DecodedVideoFrame& frame) {
    if (!frame.pixelBuffer) return false;
    auto drawable = surface_->nextDrawable();
    if (!drawable) return false;
    const PixelBuffer& buffer = *frame.pixelBuffer;
    logPixelFormatIfChanged(buffer);

    const Size source{static_cast<double>(buffer.width()), static_cast<double>(buffer.height())};
    const Size drawableSize{static_cast<double>(drawable->width), static_cast<double>(drawable->height)};
    std::optional<VideoScalePlan> plan;
    {
        std::lock_guard lock(configurationLock_);
        plan = makeScalePlan(renderMode_, source, drawableSize, surfaceGeometry_.logicalSize,
                             surfaceGeometry_.backingScaleFactor);
        if (!plan) return false;
        viewport_ = viewportOf(*plan, source, drawableSize);
    }
    const platform::VideoKernelSet kernels = surface_->availableKernels();
    logScaleIfChanged(*plan, source, drawableSize, kernels);

    return surface_->present(makeDrawRequest(*plan, frame.pixelBuffer, drawable->width, drawable->height,
                                             kernels, fallbackFlags_));
}

void VideoRenderer::logPixelFormatIfChanged(const PixelBuffer& buffer) {
    const uint32_t code = pixelFormatCode(buffer);
    const std::string size = std::to_string(buffer.width()) + "x" + std::to_string(buffer.height());
    const std::string signature = std::to_string(code) + ":" + size;
    {
        std::lock_guard lock(configurationLock_);
        if (signature == lastPixelFormatSignature_) return;
        lastPixelFormatSignature_ = signature;
    }
    const char* range = "unknown";
    if (buffer.format() == PixelFormat::bgra) {
        range = "rgb-full-range";
    } else {
        range = buffer.colorRange == ColorRange::full ? "full-range-0-255" : "video-range-16-235";
    }
    logInfo("VIDEO][RENDER][PIXEL_FORMAT",
            "fourcc=" + fourCCOrDecimalText(code) + " value=" + std::to_string(code) + " range=" + range +
                " size=" + size + " planes=" + std::to_string(buffer.planeCount()));
}

void VideoRenderer::logScaleIfChanged(const VideoScalePlan& plan, Size source, Size drawable,
                                      platform::VideoKernelSet kernels) {
    if (!shouldLogScale(scaleLogSignature(plan, source, drawable))) return;
    logInfo("VIDEO][RENDER][SCALE", scaleLogMessage(plan, source, drawable, kernels));
}

bool VideoRenderer::shouldLogScale(const std::string& signature) {
    std::lock_guard lock(configurationLock_);
    if (signature == lastScaleLogSignature_) return false;
    const double now = std::chrono::duration<double>(renderQueue_->clock().now().time_since_epoch()).count();
    if (now - lastScaleLogTime_ < 0.25) return false;
    lastScaleLogSignature_ = signature;
    lastScaleLogTime_ = now;
    return true;
}

}  // namespace kavro
