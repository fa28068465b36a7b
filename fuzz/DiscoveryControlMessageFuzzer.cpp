// Text discovery and control messages and the quality acknowledgement.
#include <string>

#include "FuzzSupport.h"
#include "wire/DiscoveryControlMessage.h"

using namespace kavro;

namespace {

// What a decoded message turns into after one more trip over the wire: the
// encoder writes cap_mf444 only for some verbs, and always 1 in a quality message.
DiscoveryControlMessage afterRoundTrip(DiscoveryControlMessage message) {
    using M = DiscoveryControlMessage;
    std::visit(
        [](auto& m) {
            using T = std::decay_t<decltype(m)>;
            if constexpr (std::is_same_v<T, M::VideoQuality>) {
                m.identity.supportsMF444 = true;
            } else if constexpr (!std::is_same_v<T, M::Discover> && !std::is_same_v<T, M::ControlRequest>) {
                m.identity.supportsMF444 = false;
            }
        },
        message.payload);
    return message;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    (void)parseKeyValueFields(text);
    try {
        const DiscoveryControlMessage message = DiscoveryControlMessage::decode(text);
        const std::string encoded = message.encodedText();
        FUZZ_CHECK(encoded.rfind(message.verb(), 0) == 0 && encoded.back() == ';');
        FUZZ_CHECK(DiscoveryControlMessage::decode(encoded) == afterRoundTrip(message));
    } catch (const WireCodingError& error) {
        FUZZ_CHECK(error.errorCase() == WireCodingError::Case::invalidValue);
    }
    if (const auto ack = DiscoveryControlMessage::parseQualityAck(text)) {
        const std::string again =
            DiscoveryControlMessage::qualityAckText(ack->sequence, ack->quality, ack->accepted);
        FUZZ_CHECK(DiscoveryControlMessage::parseQualityAck(again) == ack);
    }
    return 0;
}
