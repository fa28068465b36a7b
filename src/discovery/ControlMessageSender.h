// The sending half of the control channel: one short TCP connection per
// message from the link interface, the UDP fallback to the peer's discovery
// ports, and the video-quality request that waits for its acknowledgement.
// Blocking, and each outcome is logged; the control service calls it on its
// sender queue, one message at a time.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "discovery/ControlSocketError.h"
#include "model/EnumTraits.h"
#include "platform/SocketCalls.h"
#include "wire/DiscoveryControlMessage.h"

namespace kavro {

enum class ControlTransport { tcp, udpFallback };

template <>
struct EnumTraits<ControlTransport> {
    static constexpr auto rawValues = enumTable<ControlTransport, std::string_view>({"tcp", "udpFallback"});
};

struct ControlSendResult {
    ControlTransport transport = ControlTransport::tcp;
    int64_t bytes = 0;
    bool operator==(const ControlSendResult&) const = default;
};

class ControlMessageSender {
  public:
    static constexpr double connectWaitSeconds = 0.35;
    // Each read of the quality acknowledgement.
    static constexpr double acknowledgementWaitSeconds = 0.3;

    explicit ControlMessageSender(std::shared_ptr<platform::SocketCalls> sockets);

    // Over TCP, else (when allowed) as datagrams to the peer's discovery ports.
    // interfaceIndex 0: any interface. Throws ControlSocketError.
    ControlSendResult send(const DiscoveryControlMessage& message, const std::string& peer,
                           uint32_t interfaceIndex, bool allowUDPFallback);
    // Whether the peer's acknowledgement confirms this sequence and quality. Throws ControlSocketError.
    bool sendVideoQuality(const DiscoveryControlMessage& message, const std::string& peer,
                          uint32_t interfaceIndex, uint64_t sequence, VideoQualityMode quality);

  private:
    int64_t connectAndSend(const std::string& bytes, const std::string& peer, uint32_t interfaceIndex,
                           const std::function<void(int)>& reader);
    int64_t sendUDPFallback(const std::string& bytes, const std::string& peer, uint32_t interfaceIndex);

    std::shared_ptr<platform::SocketCalls> sockets_;
};

}  // namespace kavro
