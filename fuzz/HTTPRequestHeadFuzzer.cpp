// What a peer's request to the file server brings: the head gathered in random
// chunks, its request line, and the query values of the manifest and file
// routes. A file route's path, decoded, must be what the manifest writer's
// encoding of it decodes to.
#include <string>

#include "FuzzSupport.h"
#include "base/Text.h"
#include "transfer/files/HTTPMessage.h"
#include "wire/FileOfferPayload.h"

using namespace kavro;

namespace {

// The query piece "name=value" is one of the target's.
bool hasQueryPiece(std::string_view target, const std::string& piece) {
    const std::string query = "&" + std::string(target.substr(target.find('?') + 1)) + "&";
    return query.find("&" + piece + "&") != std::string::npos;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    FuzzedDataProvider provider(data, size);
    const uint32_t chunking = provider.ConsumeIntegral<uint32_t>();
    const std::string bytes = provider.ConsumeRemainingBytesAsString();

    RequestHeadBuffer head;
    fuzz::Chunking sizes(chunking);
    size_t gathered = 0;
    while (gathered < bytes.size() && !head.isComplete()) {
        const size_t length = sizes.next(bytes.size() - gathered, 1);
        head.append(std::string_view(bytes).substr(gathered, length));
        gathered += length;
    }
    const size_t blankLine = bytes.find("\r\n\r\n");
    FUZZ_CHECK(head.isComplete() ==
               (blankLine != std::string::npos || bytes.size() > RequestHeadBuffer::limitBytes));
    if (head.isComplete() && gathered <= RequestHeadBuffer::limitBytes) {
        FUZZ_CHECK(blankLine != std::string::npos && gathered >= blankLine + 4);
    }
    const auto text = head.text();
    FUZZ_CHECK(text.has_value() == isValidUTF8(std::string_view(bytes).substr(0, gathered)));
    if (!text) return 0;

    const auto line = splitRequestLine(*text);
    if (!line) return 0;
    FUZZ_CHECK(!line->method.empty() && !line->target.empty());
    FUZZ_CHECK(line->method.find(' ') == std::string::npos && line->target.find(' ') == std::string::npos);
    FUZZ_CHECK(text->find(line->target) < text->find("\r\n"));

    if (const auto transfer = queryValue("transfer", line->target)) {
        FUZZ_CHECK(hasQueryPiece(line->target, "transfer=" + *transfer));
        (void)parsePayloadUnsigned(*transfer, UINT64_MAX);
    }
    if (const auto raw = queryValue("path", line->target)) {
        FUZZ_CHECK(hasQueryPiece(line->target, "path=" + *raw));
        if (const auto path = percentDecoded(*raw))
            FUZZ_CHECK(percentDecoded(percentEncodedPath(*path)) == path);
    }
    return 0;
}
