// A clipboard transport that opens no socket: it keeps what is sent (or
// refuses it with a given reason) and the handlers it was started with, which a
// test calls to play the transport's events and packets.
#pragma once

#include <algorithm>
#include <string>
#include <vector>

#include "transfer/clipboard/ClipboardConnectionService.h"

namespace kavro::test {

class FakeClipboardTransport final : public ClipboardTransport {
  public:
    void start(ClipboardConnectionConfiguration value, EventHandler events, PacketHandler packets) override {
        configuration = value;
        eventHandler = std::move(events);
        packetHandler = std::move(packets);
        calls.push_back("start");
    }
    void stop() override { calls.push_back("stop"); }
    ClipboardSendResult send(const ClipboardPacket& packet) override {
        if (!refusal.empty()) return {false, refusal};
        sent.push_back(packet);
        return {true, {}};
    }

    // "type=11 id=0 total=22 flags=0 ROVU_CLIPFILE_CLEAR_V1"; payloads that are
    // not short printable text appear as "bytes=N".
    std::vector<std::string> sentLines() const {
        std::vector<std::string> lines;
        for (const auto& p : sent) {
            const auto& h = p.header;
            std::string line = "type=" + std::to_string(h.rawType) + " id=" + std::to_string(h.transferID) +
                               " total=" + std::to_string(h.totalSize) + " flags=" + std::to_string(h.flags);
            const bool printable =
                p.payload.size() <= 64 &&
                std::all_of(p.payload.begin(), p.payload.end(), [](uint8_t c) { return c >= 32 && c < 127; });
            line += printable ? " " + std::string(p.payload.begin(), p.payload.end())
                              : " bytes=" + std::to_string(p.payload.size());
            lines.push_back(line);
        }
        return lines;
    }

    std::vector<std::string> calls;
    std::vector<ClipboardPacket> sent;
    std::string refusal;  // non-empty: send refuses with this reason
    ClipboardConnectionConfiguration configuration;
    EventHandler eventHandler;
    PacketHandler packetHandler;
};

}  // namespace kavro::test
