// An in-memory clipboard for the clipboard tables: what a test puts on it
// counts as a change of another program's, what the bridge writes is recorded,
// and the change counter behaves as the real one (every write counts). A
// picture of another type converts to its own bytes (none when its type is
// "image/x-broken"); the threads that converted are recorded.
#pragma once

#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/Pasteboard.h"

namespace kavro::test {

class FakePasteboard final : public platform::Pasteboard {
  public:
    struct Content {
        std::optional<std::string> uriList;
        std::optional<Bytes> png;
        std::optional<platform::OfferedImage> otherImage;
        std::optional<std::string> text;
    };

    int64_t changeCount() override { return changes; }
    std::optional<std::string> uriList() override { return content.uriList; }
    std::optional<Bytes> pngData() override { return content.png; }
    std::optional<platform::OfferedImage> otherImage() override { return content.otherImage; }
    std::optional<Bytes> convertToPNG(const platform::OfferedImage& image) const override {
        std::lock_guard lock(mutex_);
        conversionThreads_.push_back(std::this_thread::get_id());
        if (image.type == "image/x-broken") return std::nullopt;
        return image.data;
    }
    std::optional<std::string> text() override { return content.text; }
    void clearContents() override { write({}, "clear"); }
    void writeText(const std::string& text) override {
        write({std::nullopt, std::nullopt, std::nullopt, text}, "text");
    }
    void writePNG(const platform::PreparedPNG& png) override {
        write({std::nullopt, png.png, std::nullopt, std::nullopt}, "png");
    }
    std::string unavailableReason() override { return unavailable; }

    // Another program copies (or, with an empty content, the clipboard empties).
    void copy(Content value) {
        content = std::move(value);
        ++changes;
    }
    void copyText(const std::string& text) { copy({std::nullopt, std::nullopt, std::nullopt, text}); }
    std::vector<std::thread::id> conversionThreads() const {
        std::lock_guard lock(mutex_);
        return conversionThreads_;
    }

    int64_t changes = 0;
    Content content;
    std::vector<std::string> writes;  // "text", "png", "clear", in order
    std::string unavailable;

  private:
    void write(Content value, const std::string& kind) {
        content = std::move(value);
        ++changes;
        writes.push_back(kind);
    }

    mutable std::mutex mutex_;
    mutable std::vector<std::thread::id> conversionThreads_;
};

}  // namespace kavro::test
