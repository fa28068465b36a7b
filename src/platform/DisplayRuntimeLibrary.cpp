#include "platform/DisplayRuntimeLibrary.h"

#include <dlfcn.h>

#include <cstring>
#include <mutex>

#include "base/ThreadPoolExecutor.h"

namespace kavro::platform {

class RuntimeDisplayStream {
  public:
    RuntimeDisplayStream(KavroDisplayStreamFrameHandler handler, void* context,
                         KavroDisplayStreamReleaseFunction release)
        : queue_(std::make_shared<SerialQueue>("com.kavro.capture.cgdisplaystream.runtime")),
          handler_(handler),
          context_(context),
          release_(release) {}
    ~RuntimeDisplayStream() {
        if (stream_ && release_) release_(stream_);
        queue_->stop();
    }

    // The library calls this from its own threads; the frame is handed on the stream's queue.
    static void trampoline(int32_t status, uint64_t displayTime, void* surface, void* self) {
        auto* stream = static_cast<RuntimeDisplayStream*>(self);
        stream->queue_->sync([&] { stream->handler_(status, displayTime, surface, stream->context_); });
    }

    void* stream_ = nullptr;

  private:
    std::shared_ptr<SerialQueue> queue_;
    KavroDisplayStreamFrameHandler handler_;
    void* context_;
    KavroDisplayStreamReleaseFunction release_;
};

DisplayRuntimeLibrary::DisplayRuntimeLibrary(const std::string& path) {
    if (!path.empty()) handle_ = dlopen(path.c_str(), RTLD_LAZY | RTLD_LOCAL);
}

DisplayRuntimeLibrary::~DisplayRuntimeLibrary() {
    if (handle_) dlclose(handle_);
}

void* DisplayRuntimeLibrary::resolve(const char* name) const {
    return handle_ ? dlsym(handle_, name) : nullptr;
}

bool DisplayRuntimeLibrary::displayStreamAvailable() const {
    return resolve("kavro_display_stream_create") && resolve("kavro_display_stream_start") &&
           resolve("kavro_display_stream_stop");
}

std::shared_ptr<RuntimeDisplayStream> DisplayRuntimeLibrary::displayStreamCreate(
    uint32_t displayID, size_t width, size_t height, uint32_t pixelFormat,
    KavroDisplayStreamFrameHandler handler, void* context) const {
    auto create = reinterpret_cast<KavroDisplayStreamCreateFunction>(resolve("kavro_display_stream_create"));
    if (displayID == 0 || width == 0 || height == 0 || !handler || !create) return nullptr;
    auto release =
        reinterpret_cast<KavroDisplayStreamReleaseFunction>(resolve("kavro_display_stream_release"));
    auto stream = std::make_shared<RuntimeDisplayStream>(handler, context, release);
    stream->stream_ =
        create(displayID, width, height, pixelFormat, &RuntimeDisplayStream::trampoline, stream.get());
    if (!stream->stream_) return nullptr;
    return stream;
}

int32_t DisplayRuntimeLibrary::displayStreamStart(RuntimeDisplayStream* stream) const {
    auto start = reinterpret_cast<KavroDisplayStreamControlFunction>(resolve("kavro_display_stream_start"));
    if (!stream || !start) return -1;
    return start(stream->stream_);
}

int32_t DisplayRuntimeLibrary::displayStreamStop(RuntimeDisplayStream* stream) const {
    auto stop = reinterpret_cast<KavroDisplayStreamControlFunction>(resolve("kavro_display_stream_stop"));
    if (!stream || !stop) return -1;
    return stop(stream->stream_);
}

bool DisplayRuntimeLibrary::displayCreateImageAvailable() const {
    return resolve("kavro_display_create_image") != nullptr;
}

PixelBufferRef DisplayRuntimeLibrary::displayCreateImage(uint32_t displayID) const {
    auto create = reinterpret_cast<KavroDisplayCreateImageFunction>(resolve("kavro_display_create_image"));
    if (displayID == 0 || !create) return nullptr;
    KavroRuntimeImage* image = create(displayID);
    if (!image) return nullptr;
    PixelBufferRef copy;
    if (image->pixels && image->width > 0 && image->height > 0 && image->width <= 16384 &&
        image->height <= 16384 && image->bytesPerRow >= image->width * 4) {
        copy = PixelBuffer::make(PixelFormat::bgra, image->width, image->height);
        for (int y = 0; y < image->height; ++y) {
            std::memcpy(copy->data(0) + static_cast<size_t>(y) * copy->pitch(0),
                        image->pixels + static_cast<size_t>(y) * static_cast<size_t>(image->bytesPerRow),
                        static_cast<size_t>(image->width) * 4);
        }
    }
    if (image->release) image->release(image);
    return copy;
}

}  // namespace kavro::platform
