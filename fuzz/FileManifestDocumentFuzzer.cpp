// The manifest reader on a peer's JSON: read whole or piece by piece it gives
// the same document or the same failure, a failing source ends the reading
// with its own failure, and a document reads back the same after the writer.
#include <string>
#include <variant>

#include "FuzzSupport.h"
#include "transfer/files/FileTransferModel.h"

using namespace kavro;

namespace {

using Outcome = std::variant<FileManifestDocument, FileTransferFailure>;

Outcome decoded(const FileManifestDocument::TextSource& source, size_t maxEntries) {
    try {
        return FileManifestDocument::decode(source, maxEntries);
    } catch (const FileTransferFailure& failure) {
        return failure;
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    FuzzedDataProvider provider(data, size);
    const uint32_t chunking = provider.ConsumeIntegral<uint32_t>();
    // Small limits, so that the limit is met too.
    const size_t maxEntries = provider.ConsumeIntegralInRange<size_t>(1, 32);
    const std::string json = provider.ConsumeRemainingBytesAsString();

    const Outcome whole = decoded(
        [&, given = false]() mutable -> std::string_view {
            if (given) return {};
            given = true;
            return json;
        },
        maxEntries);
    if (const auto* failure = std::get_if<FileTransferFailure>(&whole)) {
        FUZZ_CHECK(failure->kind() == FileTransferFailure::Kind::invalidManifest);
    }

    // In pieces of random sizes (an empty piece would end the text).
    fuzz::Chunking sizes(chunking);
    size_t at = 0;
    const auto nextPiece = [&]() -> std::string_view {
        const size_t length = sizes.next(json.size() - at, 1);
        const std::string_view piece = std::string_view(json).substr(at, length);
        at += length;
        return piece;
    };
    FUZZ_CHECK(decoded(nextPiece, maxEntries) == whole);

    // A source that fails before the end: a document needs the whole text, so
    // the source's failure comes through, unless the text fails before it.
    const auto cut = FileTransferFailure::downloadFailed("cut");
    const size_t cutAt = json.empty() ? 0 : chunking % json.size();
    bool prefixGiven = false;
    const Outcome cutShort = decoded(
        [&]() -> std::string_view {
            if (prefixGiven || cutAt == 0) throw cut;
            prefixGiven = true;
            return std::string_view(json).substr(0, cutAt);
        },
        maxEntries);
    FUZZ_CHECK(cutShort == Outcome(cut) ||
               (std::holds_alternative<FileTransferFailure>(whole) && cutShort == whole));

    if (const auto* document = std::get_if<FileManifestDocument>(&whole)) {
        FUZZ_CHECK(document->items.size() <= maxEntries);
        FUZZ_CHECK(FileManifestDocument::decode(document->encodedJSON(), maxEntries) == *document);
    }
    return 0;
}
