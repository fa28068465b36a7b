// The peer's end of the input channel for a test: a TCP client made in the
// peer namespace of a namespace pair that connects to the local side's input
// server (trying again while the server starts) and sends records, each in a
// chunk of its own (the server keeps only the newest move of a chunk).
#pragma once

#include <cstdint>
#include <vector>

#include "model/InputPacket.h"
#include "support/net/NetworkNamespace.h"

namespace kavro::test {

class PeerInputSender {
  public:
    // Connects to the pair's local address and `port` within `timeoutSeconds`.
    PeerInputSender(NetworkNamespacePair& pair, uint16_t port, double timeoutSeconds = 20);
    ~PeerInputSender();
    PeerInputSender(const PeerInputSender&) = delete;
    PeerInputSender& operator=(const PeerInputSender&) = delete;

    bool isConnected() const { return fd_ >= 0; }
    // False when a record could not be sent whole.
    bool send(const std::vector<InputPacket>& records);

  private:
    int fd_ = -1;
};

}  // namespace kavro::test
