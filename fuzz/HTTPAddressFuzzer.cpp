// The addresses a peer's offer names (its manifest's, its files'): what parses
// is a plain request target on a host and port, and written back as an
// address it parses the same.
#include <string>

#include "FuzzSupport.h"
#include "transfer/files/FileHTTPClient.h"

using namespace kavro;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    HTTPAddress address;
    try {
        address = parseHTTPAddress(text);
    } catch (const FileTransferFailure& failure) {
        FUZZ_CHECK(failure == FileTransferFailure::invalidOffer());
        return 0;
    }
    FUZZ_CHECK(!address.host.empty() && address.port >= 1);
    FUZZ_CHECK(!address.requestTarget.empty() && address.requestTarget.front() == '/');
    // Nothing that could end the request line or add a header.
    for (const std::string* part : {&address.host, &address.requestTarget}) {
        for (unsigned char c : *part) FUZZ_CHECK(c > 0x20 && c < 0x7F);
    }
    const std::string again =
        "http://" + address.host + ":" + std::to_string(address.port) + address.requestTarget;
    FUZZ_CHECK(parseHTTPAddress(again) == address);
    FUZZ_CHECK(parseAddressOnServer(text, {address.host, address.port}) == address);
    try {
        parseAddressOnServer(text, {address.host, static_cast<uint16_t>(address.port + 1)});
        FUZZ_CHECK(false);
    } catch (const FileTransferFailure& failure) {
        FUZZ_CHECK(failure == FileTransferFailure::invalidOffer());
    }
    return 0;
}
