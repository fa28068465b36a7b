#include "support/fakes/FakeCapturePlatform.h"

namespace kavro::test {

void FakeDisplayServices::setDisplays(std::vector<Display> displays, std::optional<uint32_t> mainID) {
    std::lock_guard lock(mutex_);
    displays_ = std::move(displays);
    mainID_ = mainID ? *mainID : (displays_.empty() ? 0 : displays_.front().id);
}

void FakeDisplayServices::setSingleDisplay(uint32_t id, int64_t width, int64_t height) {
    setDisplays({{id,
                  {0, 0, static_cast<double>(width), static_cast<double>(height)},
                  platform::DisplayMode{width, height, width, height},
                  width,
                  height}});
}

void FakeDisplayServices::setQueryFails(bool fails) {
    std::lock_guard lock(mutex_);
    fails_ = fails;
}

std::optional<std::vector<uint32_t>> FakeDisplayServices::onlineDisplayList() const {
    std::lock_guard lock(mutex_);
    if (fails_) return std::nullopt;
    std::vector<uint32_t> ids;
    for (const auto& d : displays_) ids.push_back(d.id);
    return ids;
}

uint32_t FakeDisplayServices::mainDisplayID() const {
    std::lock_guard lock(mutex_);
    return mainID_;
}

std::optional<FakeDisplayServices::Display> FakeDisplayServices::find(uint32_t id) const {
    std::lock_guard lock(mutex_);
    for (const auto& d : displays_) {
        if (d.id == id) return d;
    }
    return std::nullopt;
}

platform::DisplayBounds FakeDisplayServices::bounds(uint32_t id) const {
    auto d = find(id);
    return d ? d->bounds : platform::DisplayBounds{};
}

std::optional<platform::DisplayMode> FakeDisplayServices::currentMode(uint32_t id) const {
    auto d = find(id);
    return d ? d->mode : std::nullopt;
}

int64_t FakeDisplayServices::pixelsWide(uint32_t id) const {
    auto d = find(id);
    return d ? d->pixelsWide : 0;
}

int64_t FakeDisplayServices::pixelsHigh(uint32_t id) const {
    auto d = find(id);
    return d ? d->pixelsHigh : 0;
}

std::optional<std::string> FakeCaptureStream::startCapture() {
    ++startCount;
    return startError;
}

std::optional<std::string> FakeCaptureStream::stopCapture() {
    ++stopCount;
    return std::nullopt;
}

std::optional<std::string> FakeCaptureStream::updateConfiguration(
    const platform::CaptureStreamConfiguration& c) {
    updates.push_back(c);
    return std::nullopt;
}

void FakeCaptureStream::deliver(platform::CaptureSample sample) {
    sampleQueue->post([handler = sampleHandler, sample] { handler(sample); });
}

void FakeCaptureStream::deliverFrame(std::optional<std::string> transfer) {
    const auto format = configuration.pixelFormat == pixelFormatBGRA ? PixelFormat::bgra : PixelFormat::nv12;
    deliver({platform::captureFrameStatusComplete,
             PixelBuffer::make(format, static_cast<int>(configuration.width),
                               static_cast<int>(configuration.height)),
             {0, 1000},
             std::move(transfer),
             std::nullopt});
}

void FakeCaptureStream::deliverIdle() {
    deliver({platform::captureFrameStatusIdle, nullptr, {0, 1000}, std::nullopt, std::nullopt});
}

bool FakeScreenCaptureBackend::requestAccess() {
    ++requestCount;
    if (grantOnRequest) accessGranted = true;
    return accessGranted;
}

std::optional<platform::ShareableContent> FakeScreenCaptureBackend::shareableContent(std::string& error) {
    if (contentError) {
        error = *contentError;
        return std::nullopt;
    }
    return platform::ShareableContent{displays};
}

std::shared_ptr<platform::CaptureStream> FakeScreenCaptureBackend::makeStream(
    uint32_t displayID, const platform::CaptureStreamConfiguration& configuration,
    std::shared_ptr<Executor> sampleQueue, SampleHandler sampleHandler, StopHandler stopHandler,
    std::string& error) {
    if (makeStreamError) {
        error = *makeStreamError;
        return nullptr;
    }
    auto stream = std::make_shared<FakeCaptureStream>();
    stream->displayID = displayID;
    stream->configuration = configuration;
    stream->sampleQueue = std::move(sampleQueue);
    stream->sampleHandler = std::move(sampleHandler);
    stream->stopHandler = std::move(stopHandler);
    streams.push_back(stream);
    return stream;
}

PixelBufferRef FakeScreenCaptureBackend::screenshot(uint32_t, int64_t width, int64_t height,
                                                    std::string& error) {
    ++screenshotCount;
    if (screenshotError) {
        error = *screenshotError;
        return nullptr;
    }
    return PixelBuffer::make(PixelFormat::bgra, static_cast<int>(width), static_cast<int>(height));
}

platform::DisplayHDRProbe FakeDisplayHDRServices::probe(uint32_t) {
    auto result = probes.front();
    if (probes.size() > 1) probes.pop_front();
    return result;
}

void FakeDisplayHDRServices::runScript(const std::string& script, ScriptCompletion completion) {
    scripts.push_back(script);
    if (scriptOutputs.empty()) return completion(-1, "unavailable");
    auto output = scriptOutputs.front();
    scriptOutputs.pop_front();
    completion(0, output);
}

FakeCapturePlatform::FakeCapturePlatform() {
    displays->setSingleDisplay(1, 1920, 1080);
}

}  // namespace kavro::test
