// A TCP server for input records inside the peer namespace of a test's
// namespace pair: listens on an address and port, accepts connections one
// after another, and keeps every byte each connection sent, cut into 24-byte
// records. It never writes. Stands in for the controlled side's input server
// where a test looks at the exact bytes the controller sends. As a tap it
// leaves the port to the real controlled side (which lets no one else hold
// it): a packet socket in the namespace sees each TCP segment for the address
// and port, and each connection's bytes are put back in order.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "model/Bytes.h"
#include "model/InputPacket.h"
#include "support/net/NetworkNamespace.h"

namespace kavro::test {

class InputRecordServer {
  public:
    enum class Way { serve, tap };

    InputRecordServer(NetworkNamespacePair& pair, std::string address, uint16_t port, Way way = Way::serve);
    ~InputRecordServer();
    InputRecordServer(const InputRecordServer&) = delete;
    InputRecordServer& operator=(const InputRecordServer&) = delete;

    // False when the port could not be bound (tap: the packet socket opened) within the timeout.
    bool waitListening(double seconds = 10);
    // Waits until this many records have arrived in total (all connections).
    bool waitForRecords(size_t count, double seconds = 10);
    bool waitForConnections(size_t count, double seconds = 10);
    // Waits until no record has arrived for `quietSeconds` (what was sent before has landed);
    // false when records still flow after `seconds`.
    bool waitQuiet(double quietSeconds = 1, double seconds = 30);
    // Every record received, in arrival order; each connection's own bytes.
    std::vector<InputPacket> records();
    std::vector<Bytes> connectionBytes();
    size_t connectionCount();
    // Closes every accepted connection (the peer vanishes); the listener stays. Not for a tap.
    void dropConnections();
    // Called on the server's thread for every record as it arrives.
    void setRecordObserver(std::function<void(const InputPacket&)> observer);

  private:
    bool waitUntil(const std::function<bool()>& done, double seconds);
    void run(std::string address, uint16_t port);
    void tap(const std::string& address, uint16_t port);
    // Adds bytes of connection `index` (`pending`: its bytes not yet a whole record).
    void arrive(size_t index, Bytes& pending, const uint8_t* data, size_t size);

    std::mutex mutex_;
    std::condition_variable changed_;
    bool listening_ = false;
    bool bindFailed_ = false;
    std::vector<Bytes> connections_;
    std::vector<InputPacket> records_;
    std::function<void(const InputPacket&)> observer_;
    std::atomic<bool> stopping_{false};
    std::atomic<bool> dropRequested_{false};
    std::thread thread_;
};

}  // namespace kavro::test
