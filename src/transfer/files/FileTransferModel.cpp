#include "transfer/files/FileTransferModel.h"

#include <algorithm>
#include <cstring>
#include <iterator>
#include <limits>
#include <nlohmann/json.hpp>
#include <optional>

namespace kavro {

namespace {

using OrderedJson = nlohmann::ordered_json;

std::string failureDescription(FileTransferFailure::Kind kind, const std::string& detail) {
    using K = FileTransferFailure::Kind;
    switch (kind) {
        case K::manifestBuildFailed:
            return "Manifest build failed: " + detail;
        case K::serverUnavailable:
            return "HTTP file server is unavailable: " + detail;
        case K::invalidManifest:
            return "Invalid file manifest: " + detail;
        case K::unsafeRelativePath:
            return "Unsafe relative path: " + detail;
        case K::downloadFailed:
            return "File download failed: " + detail;
        case K::busy:
            return "Another file transfer is already active.";
        case K::invalidOffer:
            return "The remote file offer is invalid.";
        case K::cancelled:
            return "File transfer cancelled.";
    }
    return {};
}

[[noreturn]] void invalid(const std::string& text) {
    throw FileTransferFailure::invalidManifest(text);
}

// Hands the parser a manifest's text one character at a time from its
// source, refusing a text above the byte limit and any string or bare token
// (whitespace runs included) above the token limit before the parser has
// buffered it. A NUL byte is refused where it stands: no JSON text holds one,
// and the parser would take it for the end of the text and leave whatever
// follows unread.
class ManifestTextFeed {
  public:
    explicit ManifestTextFeed(const FileManifestDocument::TextSource& source) : source_(source) {}

    bool atEnd() {
        while (position_ == piece_.size()) {
            if (ended_) return true;
            piece_ = source_();
            position_ = 0;
            if (piece_.empty()) {
                ended_ = true;
                return true;
            }
        }
        return false;
    }
    const char& current() const { return piece_[position_]; }
    void advance() {
        if (piece_[position_] == '\0') invalid("NUL byte at offset " + std::to_string(total_));
        if (++total_ > FileManifestDocument::bodyLimitBytes) {
            invalid("manifest larger than " + std::to_string(FileManifestDocument::bodyLimitBytes) +
                    " bytes");
        }
        countToken(piece_[position_++]);
    }

  private:
    void countToken(char c) {
        if (inString_) {
            if (escaped_) {
                escaped_ = false;
            } else if (c == '\\') {
                escaped_ = true;
            } else if (c == '"') {
                inString_ = false;
                run_ = 0;
                return;
            }
        } else {
            switch (c) {
                case '{':
                case '}':
                case '[':
                case ']':
                case ':':
                case ',':
                    run_ = 0;
                    return;
                case '"':
                    inString_ = true;
                    run_ = 0;
                    return;
                default:
                    break;
            }
        }
        if (++run_ > FileManifestDocument::tokenLimitBytes) invalid("value too long");
    }

    const FileManifestDocument::TextSource& source_;
    std::string_view piece_;
    size_t position_ = 0;
    bool ended_ = false;
    uint64_t total_ = 0;
    size_t run_ = 0;
    bool inString_ = false;
    bool escaped_ = false;
};

// The parser's input: an input iterator over a feed; the default one is the end.
class ManifestTextIterator {
  public:
    using iterator_category = std::input_iterator_tag;
    using value_type = char;
    using difference_type = std::ptrdiff_t;
    using pointer = const char*;
    using reference = const char&;

    ManifestTextIterator() = default;
    explicit ManifestTextIterator(ManifestTextFeed* feed) : feed_(feed) {}
    reference operator*() const { return feed_->current(); }
    ManifestTextIterator& operator++() {
        feed_->advance();
        return *this;
    }
    bool operator==(const ManifestTextIterator& other) const { return atEnd() == other.atEnd(); }
    bool operator!=(const ManifestTextIterator& other) const { return !(*this == other); }

  private:
    bool atEnd() const { return !feed_ || feed_->atEnd(); }
    ManifestTextFeed* feed_ = nullptr;
};

// Builds the document straight from the parser's events: no JSON tree is
// made, unknown keys are skipped, and the entry limit stops the parse at the
// first entry beyond it.
class ManifestReader final : public nlohmann::json_sax<nlohmann::json> {
  public:
    explicit ManifestReader(size_t entryLimit) : entryLimit_(entryLimit) {}

    FileManifestDocument finish() {
        if (!hasVersion_) invalid("missing key \"version\" in manifest");
        if (!hasMode_) invalid("missing key \"mode\" in manifest");
        if (!hasItems_) invalid("missing key \"items\" in manifest");
        return std::move(document_);
    }

    bool null() override { return scalar(Kind::null); }
    bool boolean(bool) override { return scalar(Kind::other); }
    bool number_integer(number_integer_t value) override {
        integer_ = value;
        return scalar(Kind::signedInteger);
    }
    bool number_unsigned(number_unsigned_t value) override {
        unsigned_ = value;
        return scalar(Kind::unsignedInteger);
    }
    bool number_float(number_float_t, const string_t&) override { return scalar(Kind::other); }
    bool string(string_t& value) override {
        text_ = std::move(value);
        return scalar(Kind::text);
    }
    bool binary(binary_t&) override { return scalar(Kind::other); }

    bool start_object(std::size_t) override {
        if (skipping()) return enterSkipped();
        switch (place_) {
            case Place::start:
                place_ = Place::root;
                return true;
            case Place::itemList:
                place_ = Place::item;
                entry_ = {};
                seen_ = {};
                return true;
            default:
                return refuseStructure();
        }
    }
    bool end_object() override {
        if (skipping()) return leaveSkipped();
        if (place_ == Place::item) {
            const std::string where = itemName();
            for (const auto& [flag, key] :
                 {std::pair{seen_.path, "path"}, std::pair{seen_.fullPath, "fullPath"},
                  std::pair{seen_.size, "size"}, std::pair{seen_.dir, "dir"}}) {
                if (!flag) invalid("missing key \"" + std::string(key) + "\" in " + where);
            }
            if (document_.items.size() >= entryLimit_) {
                invalid("more than " + std::to_string(entryLimit_) + " items");
            }
            document_.items.push_back(std::move(entry_));
            place_ = Place::itemList;
            return true;
        }
        place_ = Place::done;
        return true;
    }
    bool start_array(std::size_t) override {
        if (skipping()) return enterSkipped();
        if (place_ == Place::root && key_ == "items") {
            hasItems_ = true;
            document_.items.clear();
            // Untouched until filled, and spares the copies of a growing list.
            document_.items.reserve(std::min(entryLimit_, FileManifestDocument::entryLimit));
            place_ = Place::itemList;
            return true;
        }
        return refuseStructure();
    }
    bool end_array() override {
        if (skipping()) return leaveSkipped();
        place_ = Place::root;
        return true;
    }
    bool key(string_t& value) override {
        if (skipping()) return true;
        key_ = std::move(value);
        const bool known = place_ == Place::root ? key_ == "version" || key_ == "mode" || key_ == "items"
                                                 : key_ == "path" || key_ == "fullPath" || key_ == "size" ||
                                                       key_ == "dir" || key_ == "url";
        // An unknown key's value is read past, whatever it holds.
        if (!known) skipDepth_ = 1;
        return true;
    }
    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& error) override {
        invalid(error.what());
    }

  private:
    enum class Place { start, root, itemList, item, done };
    enum class Kind { null, signedInteger, unsignedInteger, text, other };
    struct Seen {
        bool path = false, fullPath = false, size = false, dir = false;
    };

    bool skipping() const { return skipDepth_ > 0; }
    bool enterSkipped() {
        ++skipDepth_;
        return true;
    }
    bool leaveSkipped() {
        // The value of the skipped key ends with its own closing bracket.
        if (--skipDepth_ == 1) skipDepth_ = 0;
        return true;
    }
    std::string itemName() const { return "item " + std::to_string(document_.items.size()); }
    std::string where() const { return place_ == Place::item ? itemName() : "manifest"; }

    [[noreturn]] bool refuseStructure() {
        switch (place_) {
            case Place::start:
                invalid("manifest is not an object");
            case Place::itemList:
                invalid(itemName() + " is not an object");
            default:
                if (place_ == Place::root && key_ == "items") invalid("\"items\" is not an array");
                invalid("\"" + key_ + "\" has the wrong kind of value in " + where());
        }
    }

    std::optional<int64_t> signed64(Kind kind) const {
        if (kind == Kind::signedInteger) return integer_;
        if (kind == Kind::unsignedInteger && unsigned_ <= uint64_t(std::numeric_limits<int64_t>::max()))
            return static_cast<int64_t>(unsigned_);
        return std::nullopt;
    }

    bool scalar(Kind kind) {
        if (skipping()) {
            if (skipDepth_ == 1) skipDepth_ = 0;
            return true;
        }
        if (place_ == Place::start) invalid("manifest is not an object");
        if (place_ == Place::itemList) invalid(itemName() + " is not an object");
        const std::string in = " in " + where();
        const auto notText = [&] { invalid("\"" + key_ + "\" is not text" + in); };
        const auto notInteger = [&] { invalid("\"" + key_ + "\" is not a 64-bit integer" + in); };
        if (place_ == Place::root) {
            if (key_ == "version") {
                const auto value = signed64(kind);
                if (!value) notInteger();
                document_.version = *value;
                hasVersion_ = true;
            } else if (key_ == "mode") {
                if (kind != Kind::text) notText();
                document_.mode = std::move(text_);
                hasMode_ = true;
            } else {
                invalid("\"items\" is not an array");
            }
            return true;
        }
        if (key_ == "path" || key_ == "fullPath") {
            if (kind != Kind::text) notText();
            (key_ == "path" ? entry_.path : entry_.fullPath) = std::move(text_);
            (key_ == "path" ? seen_.path : seen_.fullPath) = true;
        } else if (key_ == "size") {
            if (kind != Kind::unsignedInteger) invalid("\"size\" is not an unsigned 64-bit integer" + in);
            entry_.size = unsigned_;
            seen_.size = true;
        } else if (key_ == "dir") {
            const auto value = signed64(kind);
            if (!value) notInteger();
            entry_.dir = *value;
            seen_.dir = true;
        } else if (kind == Kind::null) {
            entry_.url.reset();
        } else {
            if (kind != Kind::text) notText();
            entry_.url = std::move(text_);
        }
        return true;
    }

    size_t entryLimit_;
    FileManifestDocument document_;
    Place place_ = Place::start;
    std::string key_;
    size_t skipDepth_ = 0;
    FileManifestEntry entry_;
    Seen seen_;
    bool hasVersion_ = false, hasMode_ = false, hasItems_ = false;
    int64_t integer_ = 0;
    uint64_t unsigned_ = 0;
    std::string text_;
};

}  // namespace

FileTransferFailure::FileTransferFailure(Kind kind, std::string detail)
    : kind_(kind), detail_(std::move(detail)), description_(failureDescription(kind_, detail_)) {}

FileSystemFailure::FileSystemFailure(const std::string& operation, const std::string& name, int errorNumber)
    : errorNumber_(errorNumber),
      description_(operation + " \"" + name + "\": " + std::strerror(errorNumber) +
                   " (errno=" + std::to_string(errorNumber) + ")") {}

std::string FileManifestDocument::encodedJSON() const {
    OrderedJson items = OrderedJson::array();
    for (const auto& entry : this->items) {
        OrderedJson item = OrderedJson::object();
        item["path"] = entry.path;
        item["fullPath"] = entry.fullPath;
        item["size"] = entry.size;
        item["dir"] = entry.dir;
        if (entry.url) item["url"] = *entry.url;
        items.push_back(std::move(item));
    }
    OrderedJson document = OrderedJson::object();
    document["version"] = version;
    document["mode"] = mode;
    document["items"] = std::move(items);
    return document.dump();
}

FileManifestDocument FileManifestDocument::decode(const TextSource& text, size_t maxEntries) {
    ManifestTextFeed feed(text);
    ManifestReader reader(maxEntries);
    try {
        nlohmann::json::sax_parse(ManifestTextIterator(&feed), ManifestTextIterator(), &reader);
    } catch (const nlohmann::json::exception& error) {
        invalid(error.what());
    }
    return reader.finish();
}

FileManifestDocument FileManifestDocument::decode(std::string_view json, size_t maxEntries) {
    bool given = false;
    return decode(
        [&]() -> std::string_view {
            if (given) return {};
            given = true;
            return json;
        },
        maxEntries);
}

}  // namespace kavro
