#include "transfer/clipboard/PasteboardBridge.h"

#include <cctype>

#include "base/Text.h"
#include "base/ThreadPoolExecutor.h"
#include "runtime/Logger.h"
#include "transfer/files/FileURL.h"

namespace kavro {

namespace {

constexpr const char* logTag = "CLIP][PASTEBOARD";
constexpr uint64_t fnvOffsetBasis = 0xcbf29ce484222325ull;
constexpr uint64_t fnvPrime = 0x100000001b3ull;

struct Fnv1a {
    uint64_t hash = fnvOffsetBasis;
    void add(uint8_t byte) {
        hash ^= byte;
        hash *= fnvPrime;
    }
    void add(const uint8_t* data, size_t count) {
        for (size_t i = 0; i < count; ++i) add(data[i]);
    }
};

uint64_t pictureFingerprint(const Bytes& png) {
    Fnv1a fnv;
    fnv.add(2);
    fnv.add(png.data(), std::min(png.size(), PasteboardBridge::fingerprintPrefixLimit));
    const uint64_t length = png.size();
    for (int shift = 0; shift < 64; shift += 8) fnv.add(static_cast<uint8_t>(length >> shift));
    return fnv.hash;
}

bool isURL(std::string_view line) {
    const size_t colon = line.find(':');
    if (colon == std::string_view::npos || colon == 0 || !std::isalpha(static_cast<uint8_t>(line[0]))) {
        return false;
    }
    for (size_t i = 1; i < colon; ++i) {
        const auto c = static_cast<uint8_t>(line[i]);
        if (!std::isalnum(c) && c != '+' && c != '-' && c != '.') return false;
    }
    return true;
}

}  // namespace

std::shared_ptr<PasteboardBridge> PasteboardBridge::create(std::shared_ptr<platform::Pasteboard> pasteboard,
                                                           std::shared_ptr<Executor> executor,
                                                           std::shared_ptr<Executor> conversions) {
    return std::shared_ptr<PasteboardBridge>(
        new PasteboardBridge(std::move(pasteboard), std::move(executor), std::move(conversions)));
}

PasteboardBridge::PasteboardBridge(std::shared_ptr<platform::Pasteboard> pasteboard,
                                   std::shared_ptr<Executor> executor, std::shared_ptr<Executor> conversions)
    : pasteboard_(std::move(pasteboard)),
      executor_(std::move(executor)),
      conversions_(std::move(conversions)) {}

PasteboardBridge::~PasteboardBridge() {
    timer_.cancel();
}

void PasteboardBridge::start(Handler handler) {
    stop();
    handler_ = std::move(handler);
    lastChangeCount_ = pasteboard_->changeCount();
    std::weak_ptr<PasteboardBridge> weak = weak_from_this();
    timer_ = executor_->postRepeating(pollIntervalSeconds, [weak] {
        if (auto self = weak.lock()) self->poll();
    });
    logInfo(logTag, "monitor started change_count=" + std::to_string(lastChangeCount_));
    if (const std::string reason = pasteboard_->unavailableReason(); !reason.empty()) {
        logMessage("WARN", logTag, "clipboard unavailable reason=" + reason);
    }
}

void PasteboardBridge::stop() {
    timer_.cancel();
    timer_ = {};
    handler_ = nullptr;
    ++reads_;
    lastRemoteFingerprint_.reset();
    ignoreRemoteFingerprintUntil_ = -1e300;
}

void PasteboardBridge::applyRemoteText(const std::string& text) {
    pasteboard_->writeText(text);
    recordRemoteWrite(fingerprint(ClipboardContent::makeText(text)));
    logInfo(logTag, "remote text applied utf16_units=" + std::to_string(utf16Length(text)));
}

void PasteboardBridge::applyRemoteImage(const platform::PreparedPNG& png) {
    pasteboard_->writePNG(png);
    recordRemoteWrite(pictureFingerprint(png.png));
    logInfo(logTag, "remote image applied png_bytes=" + std::to_string(png.png.size()));
}

void PasteboardBridge::applyRemoteClear(const std::string& reason) {
    pasteboard_->clearContents();
    recordRemoteWrite(fingerprint(ClipboardContent::makeEmpty()));
    logInfo(logTag, "remote clear applied reason=" + reason);
}

std::shared_ptr<const platform::PreparedPNG> PasteboardBridge::preparePNG(Bytes png) const {
    return pasteboard_->preparePNG(std::move(png));
}

void PasteboardBridge::recordRemoteWrite(uint64_t fingerprint) {
    // A local picture still converting is older than what the peer just sent.
    ++reads_;
    lastChangeCount_ = pasteboard_->changeCount();
    lastRemoteFingerprint_ = fingerprint;
    ignoreRemoteFingerprintUntil_ = now() + echoWindowSeconds;
}

void PasteboardBridge::poll() {
    const int64_t changeCount = pasteboard_->changeCount();
    if (changeCount == lastChangeCount_) return;
    lastChangeCount_ = changeCount;
    ++reads_;
    const double polledAt = now();
    if (auto uriList = pasteboard_->uriList()) {
        auto files = filesFromURIList(*uriList);
        if (!files.empty())
            return report(changeCount, polledAt, ClipboardContent::makeFiles(std::move(files)));
    }
    if (auto png = pasteboard_->pngData(); png && !png->empty()) {
        return report(changeCount, polledAt, ClipboardContent::makePNG(std::move(*png)));
    }
    if (auto image = pasteboard_->otherImage()) return convert(std::move(*image), changeCount, polledAt);
    report(changeCount, polledAt, readAfterPictures());
}

void PasteboardBridge::convert(platform::OfferedImage image, int64_t changeCount, double polledAt) {
    // Only weak references travel: the queue never keeps the bridge alive, nor ends it.
    std::weak_ptr<PasteboardBridge> weak = weak_from_this();
    std::weak_ptr<platform::Pasteboard> pasteboard = pasteboard_;
    std::weak_ptr<Executor> executor = executor_;
    // Made on first use: most sessions never see a picture of another type.
    if (!conversions_) conversions_ = std::make_shared<SerialQueue>("com.kavro.clipboard.pictures");
    conversions_->post(
        [weak, pasteboard, executor, image = std::move(image), read = reads_, changeCount, polledAt] {
            auto board = pasteboard.lock();
            auto main = executor.lock();
            if (!board || !main || weak.expired()) return;
            auto png = std::make_shared<std::optional<Bytes>>(board->convertToPNG(image));
            main->post([weak, png, read, changeCount, polledAt] {
                if (auto self = weak.lock()) self->finishRead(read, changeCount, polledAt, std::move(*png));
            });
        });
}

void PasteboardBridge::finishRead(uint64_t read, int64_t changeCount, double polledAt,
                                  std::optional<Bytes> png) {
    if (read != reads_) {
        logInfo(logTag, "dropped stale picture change_count=" + std::to_string(changeCount));
        return;
    }
    if (png && !png->empty())
        return report(changeCount, polledAt, ClipboardContent::makePNG(std::move(*png)));
    // A picture that does not convert: the text, when the clipboard still holds what was polled.
    if (pasteboard_->changeCount() != changeCount) return;
    report(changeCount, polledAt, readAfterPictures());
}

ClipboardContent PasteboardBridge::readAfterPictures() {
    if (auto text = pasteboard_->text()) return ClipboardContent::makeText(std::move(*text));
    return ClipboardContent::makeEmpty();
}

void PasteboardBridge::report(int64_t changeCount, double polledAt, const ClipboardContent& content) {
    if (polledAt < ignoreRemoteFingerprintUntil_ && lastRemoteFingerprint_ == fingerprint(content)) {
        logInfo(logTag, "ignored remote echo change_count=" + std::to_string(changeCount));
        return;
    }
    if (handler_) handler_(content);
}

uint64_t PasteboardBridge::fingerprint(const ClipboardContent& content) {
    Fnv1a fnv;
    switch (content.kind) {
        case ClipboardContent::Kind::empty:
            fnv.add(0);
            break;
        case ClipboardContent::Kind::text:
            fnv.add(1);
            fnv.add(reinterpret_cast<const uint8_t*>(content.text.data()),
                    std::min(content.text.size(), fingerprintPrefixLimit));
            break;
        case ClipboardContent::Kind::png:
            return pictureFingerprint(content.png);
        case ClipboardContent::Kind::files:
            fnv.add(3);
            for (size_t i = 0; i < content.files.size() && i < fingerprintFileLimit; ++i) {
                const std::string& path = content.files[i];
                fnv.add(reinterpret_cast<const uint8_t*>(path.data()), path.size());
                fnv.add(0);
            }
            break;
    }
    return fnv.hash;
}

std::vector<std::string> PasteboardBridge::filesFromURIList(const std::string& uriList) {
    std::vector<std::string> files;
    for (std::string line : split(uriList, '\n')) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (line.empty() || line[0] == '#') continue;
        if (!isURL(line)) return {};
        if (auto path = localPath(line)) files.push_back(std::move(*path));
    }
    return files;
}

}  // namespace kavro
