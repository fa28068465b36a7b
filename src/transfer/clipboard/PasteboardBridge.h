// The clipboard session's adapter to the local clipboard: polls the change
// counter every 0.25 s and reports each change once, read in the order files,
// PNG, another image converted to PNG, text, nothing; writes what the peer
// sent and drops the echo of those writes (a change within 1 s whose content
// has the fingerprint of the last write). Owned by the clipboard session;
// main thread only (the poll runs on the executor it is given).
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "base/Executor.h"
#include "platform/Pasteboard.h"
#include "transfer/clipboard/ClipboardContent.h"

namespace kavro {

class PasteboardBridge : public std::enable_shared_from_this<PasteboardBridge> {
  public:
    using Handler = std::function<void(const ClipboardContent&)>;

    static constexpr double pollIntervalSeconds = 0.25;
    static constexpr double echoWindowSeconds = 1.0;
    static constexpr size_t fingerprintPrefixLimit = 1048576;
    static constexpr size_t fingerprintFileLimit = 256;

    // executor: where the poll runs and whose clock times the echo window (the main thread's).
    static std::shared_ptr<PasteboardBridge> create(std::shared_ptr<platform::Pasteboard> pasteboard,
                                                    std::shared_ptr<Executor> executor);
    ~PasteboardBridge();
    PasteboardBridge(const PasteboardBridge&) = delete;
    PasteboardBridge& operator=(const PasteboardBridge&) = delete;

    // What is on the clipboard when it starts is not reported.
    void start(Handler handler);
    void stop();
    bool isStarted() const { return timer_.isValid(); }

    // Work whether started or not.
    void applyRemoteText(const std::string& text);
    void applyRemoteImage(const Bytes& png);
    void applyRemoteClear(const std::string& reason);

    // One poll; the timer calls it.
    void poll();
    // What the clipboard holds now.
    ClipboardContent read();

    // FNV-1a 64 over a kind byte and at most the first MiB of text or picture bytes
    // (the picture's length after it), or the first 256 paths.
    static uint64_t fingerprint(const ClipboardContent& content);
    // The local files a "text/uri-list" names; empty unless every entry is a URL.
    static std::vector<std::string> filesFromURIList(const std::string& uriList);

  private:
    PasteboardBridge(std::shared_ptr<platform::Pasteboard> pasteboard, std::shared_ptr<Executor> executor);
    void recordRemoteWrite(const ClipboardContent& content);
    double now() const { return executor_->clock().uptime(); }

    std::shared_ptr<platform::Pasteboard> pasteboard_;
    std::shared_ptr<Executor> executor_;
    TimerHandle timer_;
    int64_t lastChangeCount_ = 0;
    std::optional<uint64_t> lastRemoteFingerprint_;
    double ignoreRemoteFingerprintUntil_ = -1e300;
    Handler handler_;
};

}  // namespace kavro
