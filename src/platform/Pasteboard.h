// The desktop's clipboard as the clipboard session reads and writes it: a
// change counter and one read per kind of content, each a separate question
// to the clipboard's current owner. Called on the main thread; a read may
// block while the owner answers. Picture work (converting an offered picture
// to PNG, decoding a PNG before it is offered) is separate and runs on any
// thread, so it can stay off the thread that draws the window. The Linux
// implementation works on the X CLIPBOARD selection (through Qt, or XWayland's
// for a Wayland window); tests use an in-memory fake.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "model/Bytes.h"

namespace kavro::platform {

// A picture the clipboard offers in a type other than PNG, as offered.
struct OfferedImage {
    std::string type;  // its MIME type
    Bytes data;

    bool operator==(const OfferedImage&) const = default;
};

// A PNG made ready to be offered: its bytes and whatever the clipboard
// decoded from them beforehand for the other picture types it offers.
class PreparedPNG {
  public:
    explicit PreparedPNG(Bytes bytes) : png(std::move(bytes)) {}
    virtual ~PreparedPNG() = default;

    const Bytes png;
};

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
    // The first picture of another type the clipboard offers and convertToPNG can read, as offered.
    virtual std::optional<OfferedImage> otherImage() = 0;
    // Any thread: the offered picture as PNG; none when it does not decode.
    virtual std::optional<Bytes> convertToPNG(const OfferedImage& image) const = 0;
    // The plain text (UTF-8), when offered; an offered empty text is an empty string.
    virtual std::optional<std::string> text() = 0;

    // Each replaces the whole content and returns once the change is counted.
    virtual void clearContents() = 0;
    virtual void writeText(const std::string& text) = 0;
    // Any thread: the PNG decoded for writePNG.
    virtual std::shared_ptr<const PreparedPNG> preparePNG(Bytes png) const {
        return std::make_shared<PreparedPNG>(std::move(png));
    }
    // Offers the bytes as "image/png" and, where preparePNG decoded them, the
    // picture in other image types; decodes nothing itself.
    virtual void writePNG(const PreparedPNG& png) = 0;
};

}  // namespace kavro::platform
