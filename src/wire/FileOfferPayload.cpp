#include "wire/FileOfferPayload.h"

#include <limits>

#include "base/Text.h"
#include "wire/DecimalText.h"
#include "wire/WireCodingError.h"

namespace kavro {

namespace {

constexpr const char* modeError = "file transfer mode is not http_manifest";
constexpr const char* fieldError = "invalid HTTP file begin field";

std::string_view asText(ByteView bytes) {
    return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

}  // namespace

std::optional<uint64_t> parsePayloadUnsigned(std::string_view text, uint64_t maxValue) {
    const auto decimal = parseDecimal(text);
    if (!decimal || decimal->magnitude > maxValue || (decimal->negative && decimal->magnitude != 0)) {
        return std::nullopt;
    }
    return decimal->magnitude;
}

std::optional<int64_t> parsePayloadNonNegative(std::string_view text) {
    const auto value = parsePayloadUnsigned(text, static_cast<uint64_t>(std::numeric_limits<int64_t>::max()));
    if (!value) return std::nullopt;
    return static_cast<int64_t>(*value);
}

std::string escapePayloadValue(std::string_view value) {
    std::string out;
    out.reserve(value.size());
    for (char c : value) {
        switch (c) {
            case '\\':
                out += "\\\\";
                break;
            case '\n':
                out += "\\n";
                break;
            case '\r':
                out += "\\r";
                break;
            default:
                out += c;
        }
    }
    return out;
}

std::string unescapePayloadValue(std::string_view value) {
    std::string out;
    out.reserve(value.size());
    for (size_t i = 0; i < value.size(); ++i) {
        const char c = value[i];
        if (c != '\\' || i + 1 == value.size()) {
            out += c;
            continue;
        }
        const char next = value[++i];
        switch (next) {
            case 'n':
                out += '\n';
                break;
            case 'r':
                out += '\r';
                break;
            case '\\':
                out += '\\';
                break;
            default:
                out += '\\';
                out += next;
        }
    }
    return out;
}

std::map<std::string, std::string> parseKeyValueLines(std::string_view text) {
    std::map<std::string, std::string> values;
    size_t start = 0;
    while (start <= text.size()) {
        size_t end = text.find('\n', start);
        if (end == std::string_view::npos) end = text.size();
        std::string_view line = text.substr(start, end - start);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        const size_t equals = line.find('=');
        if (equals != std::string_view::npos) {
            values[std::string(line.substr(0, equals))] = unescapePayloadValue(line.substr(equals + 1));
        }
        start = end + 1;
    }
    return values;
}

std::string HTTPFileBeginPayload::encodedText() const {
    std::string text = "mode=http_manifest\n";
    text += "transferId=" + std::to_string(transferID) + "\n";
    text += "direction=" + std::to_string(static_cast<uint32_t>(direction)) + "\n";
    text += "totalBytes=" + std::to_string(totalBytes) + "\n";
    text += "itemCount=" + std::to_string(itemCount) + "\n";
    text += "httpPort=" + std::to_string(httpPort) + "\n";
    text += "displayName=" + escapePayloadValue(displayName) + "\n";
    text += "targetPath=" + escapePayloadValue(targetPath) + "\n";
    text += "manifestUrl=" + escapePayloadValue(manifestURL) + "\n";
    text += "conflict=" + rawString(conflictPolicy) + "\n";
    return text;
}

HTTPFileBeginPayload HTTPFileBeginPayload::decode(ByteView bytes) {
    return decode(asText(bytes));
}

HTTPFileBeginPayload HTTPFileBeginPayload::decode(std::string_view bytes) {
    if (!isValidUTF8(bytes)) throw WireCodingError::invalidUTF8();
    const auto values = parseKeyValueLines(bytes);
    const auto mode = values.find("mode");
    if (mode == values.end() || mode->second != "http_manifest")
        throw WireCodingError::invalidValue(modeError);

    const auto number = [&](const char* key, uint64_t maxValue) {
        const auto found = values.find(key);
        if (found == values.end()) throw WireCodingError::invalidValue(fieldError);
        const auto value = parsePayloadUnsigned(found->second, maxValue);
        if (!value) throw WireCodingError::invalidValue(fieldError);
        return *value;
    };
    const auto text = [&](const char* key) {
        const auto found = values.find(key);
        return found == values.end() ? std::string() : found->second;
    };

    HTTPFileBeginPayload payload;
    payload.transferID = number("transferId", std::numeric_limits<uint64_t>::max());
    payload.direction = static_cast<FileTransferDirection>(number("direction", 2));
    payload.totalBytes = number("totalBytes", std::numeric_limits<uint64_t>::max());
    payload.itemCount = static_cast<uint32_t>(number("itemCount", std::numeric_limits<uint32_t>::max()));
    payload.httpPort = static_cast<uint16_t>(number("httpPort", std::numeric_limits<uint16_t>::max()));
    const auto conflict = values.find("conflict");
    const auto policy =
        conflict == values.end() ? std::nullopt : fromRawValue<FileConflictPolicy>(conflict->second);
    if (!policy) throw WireCodingError::invalidValue(fieldError);
    payload.conflictPolicy = *policy;
    payload.displayName = text("displayName");
    payload.targetPath = text("targetPath");
    payload.manifestURL = text("manifestUrl");
    return payload;
}

std::string fileProgressText(std::string_view currentPath, uint64_t currentDoneBytes,
                             uint64_t currentTotalBytes, uint32_t currentIndex, uint32_t itemCount) {
    return std::string(fileProgressPathKey) + "=" + escapePayloadValue(currentPath) + "\n" +
           "currentDoneBytes=" + std::to_string(currentDoneBytes) + "\n" +
           "currentTotalBytes=" + std::to_string(currentTotalBytes) + "\n" +
           "currentIndex=" + std::to_string(currentIndex) + "\n" + "itemCount=" + std::to_string(itemCount) +
           "\n";
}

std::string fileDoneText(std::string_view folder) {
    return std::string(fileDoneFolderKey) + "=" + escapePayloadValue(folder) + "\nmessage=completed\n";
}

Bytes encodeRemoteDragInfo(const RemoteDragInfo& info) {
    std::string text = std::to_string(info.dragID) + "\n" + std::to_string(info.count) + "\n" +
                       std::to_string(info.totalBytes) + "\n" + (info.hasFolder ? "1" : "0") + "\n" +
                       std::to_string(info.detail.size()) + "\n" + info.detail + "\n" +
                       std::to_string(info.httpBeginPayload.size()) + "\n";
    Bytes bytes(text.begin(), text.end());
    bytes.insert(bytes.end(), info.httpBeginPayload.begin(), info.httpBeginPayload.end());
    return bytes;
}

namespace {

class PayloadCursor {
  public:
    explicit PayloadCursor(ByteView bytes) : bytes_(bytes) {}

    // The text up to the next line feed (which is consumed); none without one or when not UTF-8.
    std::optional<std::string> readLine() {
        for (size_t i = position_; i < bytes_.size(); ++i) {
            if (bytes_[i] != '\n') continue;
            std::string line(reinterpret_cast<const char*>(bytes_.data()) + position_, i - position_);
            position_ = i + 1;
            if (!isValidUTF8(line)) return std::nullopt;
            return line;
        }
        return std::nullopt;
    }

    Bytes readBytes(int64_t count) {
        const auto remaining = static_cast<int64_t>(bytes_.size() - position_);
        if (count > remaining) throw WireCodingError::truncated(count, remaining);
        Bytes out(bytes_.begin() + static_cast<ptrdiff_t>(position_),
                  bytes_.begin() + static_cast<ptrdiff_t>(position_ + static_cast<size_t>(count)));
        position_ += static_cast<size_t>(count);
        return out;
    }

    void skipLineFeed() {
        if (position_ < bytes_.size() && bytes_[position_] == '\n') ++position_;
    }
    ByteView rest() const { return bytes_.subspan(position_); }

  private:
    ByteView bytes_;
    size_t position_ = 0;
};

}  // namespace

RemoteDragInfo decodeRemoteDragInfo(ByteView bytes) {
    PayloadCursor cursor(bytes);
    const auto invalid = [](const char* name) {
        return WireCodingError::invalidValue(std::string("invalid ") + name);
    };
    RemoteDragInfo info;
    const auto line = [&](const char* name) {
        auto text = cursor.readLine();
        if (!text) throw invalid(name);
        return *text;
    };
    const auto dragID = parsePayloadUnsigned(line("dragId"), std::numeric_limits<uint64_t>::max());
    if (!dragID) throw invalid("dragId");
    info.dragID = *dragID;
    const auto count = parsePayloadNonNegative(line("count"));
    if (!count) throw invalid("count");
    info.count = *count;
    const auto totalBytes = parsePayloadUnsigned(line("totalBytes"), std::numeric_limits<uint64_t>::max());
    if (!totalBytes) throw invalid("totalBytes");
    info.totalBytes = *totalBytes;
    const auto hasFolder = parsePayloadNonNegative(line("hasFolder"));
    if (!hasFolder) throw invalid("hasFolder");
    info.hasFolder = *hasFolder != 0;

    const auto next = cursor.readLine();
    if (!next) return info;
    const auto detailLength = parsePayloadNonNegative(*next);
    if (detailLength) {
        const Bytes detail = cursor.readBytes(*detailLength);
        cursor.skipLineFeed();
        const auto payloadLength = cursor.readLine();
        const auto length = payloadLength ? parsePayloadNonNegative(*payloadLength) : std::nullopt;
        if (!length) throw invalid("httpPayloadLength");
        info.httpBeginPayload = cursor.readBytes(*length);
        const std::string detailText(detail.begin(), detail.end());
        if (!isValidUTF8(detailText)) throw WireCodingError::invalidUTF8();
        info.detail = detailText;
        if (info.count < 1) throw WireCodingError::invalidValue("remote drag count must be positive");
        return info;
    }
    // The older form: the names follow the four numbers directly.
    const ByteView rest = cursor.rest();
    const std::string detail = *next + std::string(reinterpret_cast<const char*>(rest.data()), rest.size());
    info.detail = isValidUTF8(detail) ? detail : std::string();
    return info;
}

}  // namespace kavro
