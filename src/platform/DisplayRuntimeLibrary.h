// The display-stream and display-image entry points, loaded at run time from
// a display runtime library instead of being linked: the process opens the
// configured library once (lazily, local binding) and resolves each entry
// point by name on every call, so a missing library or symbol reads as "not
// available". No library is configured by default. Any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "model/PixelBuffer.h"

extern "C" {
// A BGRA image owned by the library until release() is called.
struct KavroRuntimeImage {
    int32_t width;
    int32_t height;
    int32_t bytesPerRow;
    uint8_t* pixels;
    void (*release)(struct KavroRuntimeImage* image);
};
typedef void (*KavroDisplayStreamFrameHandler)(int32_t status, uint64_t displayTime, void* surface,
                                               void* context);
// Exported as "kavro_display_stream_create", "kavro_display_stream_start",
// "kavro_display_stream_stop", "kavro_display_stream_release" and "kavro_display_create_image".
typedef void* (*KavroDisplayStreamCreateFunction)(uint32_t displayID, size_t width, size_t height,
                                                  uint32_t pixelFormat,
                                                  KavroDisplayStreamFrameHandler handler, void* context);
typedef int32_t (*KavroDisplayStreamControlFunction)(void* stream);
typedef void (*KavroDisplayStreamReleaseFunction)(void* stream);
typedef struct KavroRuntimeImage* (*KavroDisplayCreateImageFunction)(uint32_t displayID);
}

namespace kavro::platform {

// A stream made by the library, with the serial queue its frames are handed on.
class RuntimeDisplayStream;

class DisplayRuntimeLibrary {
  public:
    // An empty path or a library that cannot be opened leaves every entry point absent.
    explicit DisplayRuntimeLibrary(const std::string& path);
    ~DisplayRuntimeLibrary();
    DisplayRuntimeLibrary(const DisplayRuntimeLibrary&) = delete;
    DisplayRuntimeLibrary& operator=(const DisplayRuntimeLibrary&) = delete;

    bool isLoaded() const { return handle_ != nullptr; }
    void* resolve(const char* name) const;

    bool displayStreamAvailable() const;
    // None for a display id, width or height of 0, without a handler, or without the entry point.
    std::shared_ptr<RuntimeDisplayStream> displayStreamCreate(uint32_t displayID, size_t width, size_t height,
                                                              uint32_t pixelFormat,
                                                              KavroDisplayStreamFrameHandler handler,
                                                              void* context) const;
    // The library's result, or -1 without a stream or entry point.
    int32_t displayStreamStart(RuntimeDisplayStream* stream) const;
    int32_t displayStreamStop(RuntimeDisplayStream* stream) const;
    bool displayCreateImageAvailable() const;
    // A BGRA copy of the display's image; none for display 0 or without the entry point.
    PixelBufferRef displayCreateImage(uint32_t displayID) const;

  private:
    void* handle_ = nullptr;
};

}  // namespace kavro::platform
