// The receiving half of a file transfer: fetches an offer's manifest from the
// peer's file server and pulls every item into the destination folder, one
// connection per request, each bound to our link address. Requests go only
// to the server the offer names (the peer's link address and the offer's
// port). Items are placed relative to an open descriptor of the destination
// folder, never through a symbolic link; each file is written to a
// ".kavro_part" file beside its destination and moved into place only when it
// is complete, and nothing ever deletes a folder. Keeps nothing but its
// manifest deadline; every call
// blocks the caller (the transfer worker queue). Failures are
// FileTransferFailure or FileSystemFailure.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "transfer/files/FileTransferModel.h"
#include "wire/FileOfferPayload.h"

namespace kavro {

struct HTTPAddress {
    std::string host;
    uint16_t port = 0;
    std::string requestTarget;
    bool operator==(const HTTPAddress&) const = default;
};

// Where the requests of one transfer may go.
struct HTTPEndpoint {
    std::string host;
    uint16_t port = 0;
    bool operator==(const HTTPEndpoint&) const = default;
};

class FileHTTPClient {
  public:
    static constexpr int socketTimeoutMs = 10000;
    static constexpr size_t headReceiveBytes = 16384;
    static constexpr size_t headLimitBytes = 131071;
    static constexpr size_t manifestReceiveBytes = 65536;
    static constexpr size_t fileReceiveBytes = 262144;
    static constexpr const char* partSuffix = ".kavro_part";
    // The whole manifest, head and body, arrives within this or is refused: the
    // largest one a sender builds takes a few seconds over the link, and a peer
    // that sends a byte now and then cannot hold a transfer open for longer.
    static constexpr double manifestDeadlineSeconds = 120;

    struct DownloadContext {
        std::string localIPAddress;
        std::string targetDirectory;
        // The offer's, unless the local user asked for rename.
        FileConflictPolicy conflictPolicy = FileConflictPolicy::rename;
        std::shared_ptr<FileTransferCancellationToken> cancellation;
        HTTPEndpoint server;
    };
    // Item path, its bytes done, its bytes expected, its 1-based position, the item count; false stops.
    using ProgressSink = std::function<bool(const std::string& path, uint64_t done, uint64_t expected,
                                            uint32_t index, uint32_t count)>;

    explicit FileHTTPClient(double manifestDeadline = manifestDeadlineSeconds)
        : manifestDeadline_(manifestDeadline) {}
    virtual ~FileHTTPClient() = default;

    // A manifest of more than `maxEntries` items is refused while it is read.
    virtual FileManifestDocument fetchManifest(const std::string& manifestURL,
                                               const std::string& localIPAddress,
                                               const FileTransferCancellationToken& cancellation,
                                               const HTTPEndpoint& server,
                                               size_t maxEntries = FileManifestDocument::entryLimit) const;
    // The target directory once every item is in place. Refused before anything
    // is made when the destination has less free space than the manifest's
    // total; no file gets more bytes than its entry's size.
    virtual std::string download(const FileManifestDocument& manifest, const std::string& manifestURL,
                                 const DownloadContext& context, const ProgressSink& progress) const;

  private:
    double manifestDeadline_;
};

// "http://<IPv4>:<port><path>[?query]" with the scheme in any case; the target
// must be plain printable ASCII. Throws invalidOffer.
HTTPAddress parseHTTPAddress(const std::string& text);
// The address when it names the given server; throws invalidOffer otherwise.
HTTPAddress parseAddressOnServer(const std::string& text, const HTTPEndpoint& server);
// An item path as components below the destination; throws unsafeRelativePath
// for an absolute path, a drive or stream name (":"), an empty, "." or ".."
// component, or a NUL or control character ("\" counts as "/").
std::vector<std::string> safeRelativeComponents(const std::string& path);

}  // namespace kavro
