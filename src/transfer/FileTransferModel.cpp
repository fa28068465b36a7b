#include "transfer/FileTransferModel.h"

#include <cstring>
#include <limits>
#include <nlohmann/json.hpp>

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

const nlohmann::json& member(const nlohmann::json& object, const char* key, const std::string& where) {
    const auto found = object.find(key);
    if (found == object.end()) invalid("missing key \"" + std::string(key) + "\" in " + where);
    return *found;
}

std::string textMember(const nlohmann::json& object, const char* key, const std::string& where) {
    const auto& value = member(object, key, where);
    if (!value.is_string()) invalid("\"" + std::string(key) + "\" is not text in " + where);
    return value.get<std::string>();
}

int64_t integerMember(const nlohmann::json& object, const char* key, const std::string& where) {
    const auto& value = member(object, key, where);
    if (value.is_number_integer() && !value.is_number_unsigned()) return value.get<int64_t>();
    if (value.is_number_unsigned() &&
        value.get<uint64_t>() <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
        return static_cast<int64_t>(value.get<uint64_t>());
    }
    invalid("\"" + std::string(key) + "\" is not a 64-bit integer in " + where);
}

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

FileManifestDocument FileManifestDocument::decode(std::string_view json) {
    nlohmann::json root;
    try {
        root = nlohmann::json::parse(json);
    } catch (const nlohmann::json::exception& error) {
        invalid(error.what());
    }
    if (!root.is_object()) invalid("manifest is not an object");
    FileManifestDocument document;
    document.version = integerMember(root, "version", "manifest");
    document.mode = textMember(root, "mode", "manifest");
    const auto& items = member(root, "items", "manifest");
    if (!items.is_array()) invalid("\"items\" is not an array");
    document.items.reserve(items.size());
    for (size_t i = 0; i < items.size(); ++i) {
        const auto& item = items[i];
        const std::string where = "item " + std::to_string(i);
        if (!item.is_object()) invalid(where + " is not an object");
        FileManifestEntry entry;
        entry.path = textMember(item, "path", where);
        entry.fullPath = textMember(item, "fullPath", where);
        const auto& size = member(item, "size", where);
        if (!size.is_number_unsigned()) invalid("\"size\" is not an unsigned 64-bit integer in " + where);
        entry.size = size.get<uint64_t>();
        entry.dir = integerMember(item, "dir", where);
        const auto url = item.find("url");
        if (url != item.end() && !url->is_null()) {
            if (!url->is_string()) invalid("\"url\" is not text in " + where);
            entry.url = url->get<std::string>();
        }
        document.items.push_back(std::move(entry));
    }
    return document;
}

}  // namespace kavro
