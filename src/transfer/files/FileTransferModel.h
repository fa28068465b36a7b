// The shared values of file transfer: the manifest that an offering side
// serves (JSON, version 2, mode "path"), the failure of every transfer
// operation with its fixed user text, and the cancellation token that the
// main thread sets and the transfer worker polls. Values are copied freely
// between threads; the token is the one shared object and locks itself.
#pragma once

#include <cstdint>
#include <exception>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kavro {

struct FileManifestEntry {
    std::string path;
    std::string fullPath;
    uint64_t size = 0;
    int64_t dir = 0;  // any value but 0 is a folder
    std::optional<std::string> url;

    bool isFolder() const { return dir != 0; }
    bool operator==(const FileManifestEntry&) const = default;
};

struct FileManifestDocument {
    static constexpr int64_t currentVersion = 2;
    static constexpr const char* pathMode = "path";
    // A build stops when its list reaches this many entries; a reader takes no more.
    static constexpr size_t entryLimit = 200000;
    static constexpr size_t bodyLimitBytes = 0x2000000;
    // The longest text or bare token a reader takes (paths are far shorter).
    static constexpr size_t tokenLimitBytes = 1 << 20;

    int64_t version = currentVersion;
    std::string mode = pathMode;
    std::vector<FileManifestEntry> items;

    // Compact JSON, keys in field order, "url" left out when absent.
    std::string encodedJSON() const;
    // The next piece of a manifest's text; empty once the text has ended. It may
    // throw, and its exception ends the decoding.
    using TextSource = std::function<std::string_view()>;
    // Throws FileTransferFailure invalidManifest with the decoder's description,
    // also for a text above the byte limit, a text or bare token above the token
    // limit, or more entries than `maxEntries`. The text is read piece by piece
    // and no JSON tree is built: memory holds the entries and one piece.
    static FileManifestDocument decode(const TextSource& text, size_t maxEntries = entryLimit);
    static FileManifestDocument decode(std::string_view json, size_t maxEntries = entryLimit);

    bool operator==(const FileManifestDocument&) const = default;
};

class FileTransferFailure : public std::exception {
  public:
    enum class Kind {
        manifestBuildFailed,
        serverUnavailable,
        invalidManifest,
        unsafeRelativePath,
        downloadFailed,
        busy,
        invalidOffer,
        cancelled,
    };

    static FileTransferFailure manifestBuildFailed(std::string detail) {
        return {Kind::manifestBuildFailed, std::move(detail)};
    }
    static FileTransferFailure serverUnavailable(std::string detail) {
        return {Kind::serverUnavailable, std::move(detail)};
    }
    static FileTransferFailure invalidManifest(std::string detail) {
        return {Kind::invalidManifest, std::move(detail)};
    }
    static FileTransferFailure unsafeRelativePath(std::string detail) {
        return {Kind::unsafeRelativePath, std::move(detail)};
    }
    static FileTransferFailure downloadFailed(std::string detail) {
        return {Kind::downloadFailed, std::move(detail)};
    }
    static FileTransferFailure busy() { return {Kind::busy, {}}; }
    static FileTransferFailure invalidOffer() { return {Kind::invalidOffer, {}}; }
    static FileTransferFailure cancelled() { return {Kind::cancelled, {}}; }

    Kind kind() const { return kind_; }
    const std::string& detail() const { return detail_; }
    const std::string& description() const { return description_; }
    const char* what() const noexcept override { return description_.c_str(); }
    bool operator==(const FileTransferFailure& other) const {
        return kind_ == other.kind_ && detail_ == other.detail_;
    }

  private:
    FileTransferFailure(Kind kind, std::string detail);

    Kind kind_;
    std::string detail_;
    std::string description_;
};

// A file-system step that failed: the operation, the name it worked on and errno.
class FileSystemFailure : public std::exception {
  public:
    FileSystemFailure(const std::string& operation, const std::string& name, int errorNumber);
    int errorNumber() const { return errorNumber_; }
    const char* what() const noexcept override { return description_.c_str(); }

  private:
    int errorNumber_;
    std::string description_;
};

class FileTransferCancellationToken {
  public:
    void cancel() {
        std::lock_guard lock(mutex_);
        cancelled_ = true;
    }
    bool isCancelled() const {
        std::lock_guard lock(mutex_);
        return cancelled_;
    }

  private:
    mutable std::mutex mutex_;
    bool cancelled_ = false;
};

}  // namespace kavro
