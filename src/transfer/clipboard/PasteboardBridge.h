// The clipboard session's adapter to the local clipboard: polls the change
// counter every 0.25 s and reports each change once, read in the order files,
// PNG, another image converted to PNG, text, nothing; writes what the peer
// sent and drops the echo of those writes (a change within 1 s of the write
// whose content has its fingerprint). Owned by the clipboard session; main
// thread only (the poll runs on the executor it is given), except that a
// picture of another type is converted on a queue of its own and reported
// when it comes back, unless a newer change or a stop came first; and that
// preparePNG, which decodes a received picture for writing, runs on any thread.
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
    // conversions: where pictures are converted (a serial queue of its own, made on first use, when
    // none is given).
    static std::shared_ptr<PasteboardBridge> create(std::shared_ptr<platform::Pasteboard> pasteboard,
                                                    std::shared_ptr<Executor> executor,
                                                    std::shared_ptr<Executor> conversions = nullptr);
    ~PasteboardBridge();
    PasteboardBridge(const PasteboardBridge&) = delete;
    PasteboardBridge& operator=(const PasteboardBridge&) = delete;

    // What is on the clipboard when it starts is not reported.
    void start(Handler handler);
    void stop();
    bool isStarted() const { return timer_.isValid(); }

    // Work whether started or not.
    void applyRemoteText(const std::string& text);
    void applyRemoteImage(const platform::PreparedPNG& png);
    void applyRemoteClear(const std::string& reason);
    // Any thread: a received PNG decoded for applyRemoteImage.
    std::shared_ptr<const platform::PreparedPNG> preparePNG(Bytes png) const;

    // One poll; the timer calls it.
    void poll();

    // FNV-1a 64 over a kind byte and at most the first MiB of text or picture bytes
    // (the picture's length after it), or the first 256 paths.
    static uint64_t fingerprint(const ClipboardContent& content);
    // The local files a "text/uri-list" names; empty unless every entry is a URL.
    static std::vector<std::string> filesFromURIList(const std::string& uriList);

  private:
    PasteboardBridge(std::shared_ptr<platform::Pasteboard> pasteboard, std::shared_ptr<Executor> executor,
                     std::shared_ptr<Executor> conversions);
    void recordRemoteWrite(uint64_t fingerprint);
    double now() const { return executor_->clock().uptime(); }
    // The picture of another type converted off this thread, then finishRead.
    void convert(platform::OfferedImage image, int64_t changeCount, double polledAt);
    // A read whose picture conversion came back: reported unless a newer read began.
    void finishRead(uint64_t read, int64_t changeCount, double polledAt, std::optional<Bytes> png);
    // Text, else nothing: what a read finds after the pictures.
    ClipboardContent readAfterPictures();
    // Echoes of the peer's writes (as of the poll) are dropped; the rest goes to the handler.
    void report(int64_t changeCount, double polledAt, const ClipboardContent& content);

    std::shared_ptr<platform::Pasteboard> pasteboard_;
    std::shared_ptr<Executor> executor_;
    std::shared_ptr<Executor> conversions_;
    TimerHandle timer_;
    // Counts reads begun; a conversion that returns to an older count is stale.
    uint64_t reads_ = 0;
    int64_t lastChangeCount_ = 0;
    std::optional<uint64_t> lastRemoteFingerprint_;
    double ignoreRemoteFingerprintUntil_ = -1e300;
    Handler handler_;
};

}  // namespace kavro
