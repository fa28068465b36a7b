// An in-memory clipboard for the clipboard tables: what a test puts on it
// counts as a change of another program's, what the bridge writes is recorded,
// and the change counter behaves as the real one (every write counts).
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "platform/Pasteboard.h"

namespace kavro::test {

class FakePasteboard final : public platform::Pasteboard {
  public:
    struct Content {
        std::optional<std::string> uriList;
        std::optional<Bytes> png;
        std::optional<Bytes> otherImagePNG;
        std::optional<std::string> text;
    };

    int64_t changeCount() override { return changes; }
    std::optional<std::string> uriList() override { return content.uriList; }
    std::optional<Bytes> pngData() override { return content.png; }
    std::optional<Bytes> otherImageAsPNG() override { return content.otherImagePNG; }
    std::optional<std::string> text() override { return content.text; }
    void clearContents() override { write({}, "clear"); }
    void writeText(const std::string& text) override {
        write({std::nullopt, std::nullopt, std::nullopt, text}, "text");
    }
    void writePNG(const Bytes& png) override {
        write({std::nullopt, png, std::nullopt, std::nullopt}, "png");
    }
    std::string unavailableReason() override { return unavailable; }

    // Another program copies (or, with an empty content, the clipboard empties).
    void copy(Content value) {
        content = std::move(value);
        ++changes;
    }
    void copyText(const std::string& text) { copy({std::nullopt, std::nullopt, std::nullopt, text}); }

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
};

}  // namespace kavro::test
