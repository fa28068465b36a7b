// The desktop's clipboard as the clipboard session reads and writes it: a
// change counter and one read per kind of content, each a separate question
// to the clipboard's current owner. Called on the main thread; a read may
// block while the owner answers. The Linux implementation works on the X
// CLIPBOARD selection through Qt; tests use an in-memory fake.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "model/Bytes.h"

namespace kavro::platform {

class Pasteboard {
  public:
    virtual ~Pasteboard() = default;

    // Why the clipboard cannot be used (no display...); empty while it can.
    virtual std::string unavailableReason() { return {}; }

    // Grows with every change of the content or of its owner, our own writes included.
    virtual int64_t changeCount() = 0;

    // The "text/uri-list" content, when offered.
    virtual std::optional<std::string> uriList() = 0;
    // The "image/png" content as offered, when present and not empty.
    virtual std::optional<Bytes> pngData() = 0;
    // Any other image the clipboard offers, converted to PNG.
    virtual std::optional<Bytes> otherImageAsPNG() = 0;
    // The plain text (UTF-8), when offered; an offered empty text is an empty string.
    virtual std::optional<std::string> text() = 0;

    // Each replaces the whole content and returns once the change is counted.
    virtual void clearContents() = 0;
    virtual void writeText(const std::string& text) = 0;
    // Offers the bytes as "image/png" (and, where they decode, the picture in other image types).
    virtual void writePNG(const Bytes& png) = 0;
};

}  // namespace kavro::platform
