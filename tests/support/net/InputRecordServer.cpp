#include "support/net/InputRecordServer.h"

#include <arpa/inet.h>
#include <linux/if_ether.h>
#include <linux/if_packet.h>
#include <netinet/in.h>
#include <netinet/ip.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <map>
#include <optional>

#include "wire/InputPacketStreamFramer.h"

namespace kavro::test {

InputRecordServer::InputRecordServer(NetworkNamespacePair& pair, std::string address, uint16_t port,
                                     Way way) {
    thread_ = pair.startInPeer([this, address = std::move(address), port, way] {
        if (way == Way::tap) {
            tap(address, port);
        } else {
            run(address, port);
        }
    });
}

InputRecordServer::~InputRecordServer() {
    stopping_ = true;
    if (thread_.joinable()) thread_.join();
}

bool InputRecordServer::waitUntil(const std::function<bool()>& done, double seconds) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, std::chrono::duration<double>(seconds), done);
}

bool InputRecordServer::waitListening(double seconds) {
    return waitUntil([this] { return listening_ || bindFailed_; }, seconds) && listening_;
}

bool InputRecordServer::waitForRecords(size_t count, double seconds) {
    return waitUntil([this, count] { return records_.size() >= count; }, seconds);
}

bool InputRecordServer::waitForConnections(size_t count, double seconds) {
    return waitUntil([this, count] { return connections_.size() >= count; }, seconds);
}

bool InputRecordServer::waitQuiet(double quietSeconds, double seconds) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    std::unique_lock lock(mutex_);
    for (;;) {
        const size_t count = records_.size();
        const bool grew = changed_.wait_for(lock, std::chrono::duration<double>(quietSeconds),
                                            [&] { return records_.size() != count; });
        if (!grew) return true;
        if (std::chrono::steady_clock::now() >= deadline) return false;
    }
}

std::vector<InputPacket> InputRecordServer::records() {
    std::lock_guard lock(mutex_);
    return records_;
}

std::vector<Bytes> InputRecordServer::connectionBytes() {
    std::lock_guard lock(mutex_);
    return connections_;
}

size_t InputRecordServer::connectionCount() {
    std::lock_guard lock(mutex_);
    return connections_.size();
}

void InputRecordServer::dropConnections() {
    dropRequested_ = true;
    waitUntil([this] { return !dropRequested_.load(); }, 5);
}

void InputRecordServer::setRecordObserver(std::function<void(const InputPacket&)> observer) {
    std::lock_guard lock(mutex_);
    observer_ = std::move(observer);
}

void InputRecordServer::run(std::string address, uint16_t port) {
    const int listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int on = 1;
    setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in local{};
    local.sin_family = AF_INET;
    local.sin_port = htons(port);
    inet_pton(AF_INET, address.c_str(), &local.sin_addr);
    // The namespace's address may need a moment after the link came up.
    bool bound = false;
    for (int attempt = 0; attempt < 100 && !stopping_; ++attempt) {
        if (bind(listener, reinterpret_cast<sockaddr*>(&local), sizeof local) == 0) {
            bound = true;
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    {
        std::lock_guard lock(mutex_);
        bound = bound && listen(listener, 8) == 0;
        listening_ = bound;
        bindFailed_ = !bound;
    }
    changed_.notify_all();
    if (!bound) {
        close(listener);
        return;
    }
    std::vector<int> clients;
    std::vector<size_t> indexes;  // of connections_, per client
    std::vector<Bytes> pending;   // bytes not yet a whole record, per client
    while (!stopping_) {
        if (dropRequested_) {
            for (int fd : clients) close(fd);
            clients.clear();
            indexes.clear();
            pending.clear();
            dropRequested_ = false;
            changed_.notify_all();
        }
        std::vector<pollfd> fds{{listener, POLLIN, 0}};
        for (int fd : clients) fds.push_back({fd, POLLIN, 0});
        if (poll(fds.data(), fds.size(), 20) <= 0) continue;
        if (fds[0].revents & POLLIN) {
            const int fd = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd >= 0) {
                std::lock_guard lock(mutex_);
                clients.push_back(fd);
                indexes.push_back(connections_.size());
                pending.emplace_back();
                connections_.emplace_back();
            }
            changed_.notify_all();
        }
        for (size_t i = 1; i < fds.size(); ++i) {
            if (!(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
            const size_t client = i - 1;
            uint8_t buffer[4096];
            const ssize_t count = recv(fds[i].fd, buffer, sizeof buffer, 0);
            if (count <= 0) {
                close(fds[i].fd);
                clients[client] = -1;
                continue;
            }
            arrive(indexes[client], pending[client], buffer, static_cast<size_t>(count));
        }
        for (size_t i = clients.size(); i-- > 0;) {
            if (clients[i] >= 0) continue;
            clients.erase(clients.begin() + static_cast<std::ptrdiff_t>(i));
            indexes.erase(indexes.begin() + static_cast<std::ptrdiff_t>(i));
            pending.erase(pending.begin() + static_cast<std::ptrdiff_t>(i));
        }
    }
    for (int fd : clients) close(fd);
    close(listener);
}

void InputRecordServer::arrive(size_t index, Bytes& pending, const uint8_t* data, size_t size) {
    std::function<void(const InputPacket&)> observer;
    std::vector<InputPacket> arrived;
    {
        std::lock_guard lock(mutex_);
        connections_[index].insert(connections_[index].end(), data, data + size);
        pending.insert(pending.end(), data, data + size);
        size_t used = 0;
        while (pending.size() - used >= inputPacketLength) {
            arrived.push_back(decodeInputPacket(ByteView(pending.data() + used, inputPacketLength)));
            used += inputPacketLength;
        }
        pending.erase(pending.begin(), pending.begin() + static_cast<std::ptrdiff_t>(used));
        records_.insert(records_.end(), arrived.begin(), arrived.end());
        observer = observer_;
    }
    if (observer) {
        for (const auto& record : arrived) observer(record);
    }
    changed_.notify_all();
}

void InputRecordServer::tap(const std::string& address, uint16_t port) {
    const int fd = socket(AF_PACKET, SOCK_DGRAM | SOCK_CLOEXEC, htons(ETH_P_IP));
    in_addr target{};
    inet_pton(AF_INET, address.c_str(), &target);
    {
        std::lock_guard lock(mutex_);
        listening_ = fd >= 0;
        bindFailed_ = fd < 0;
    }
    changed_.notify_all();
    if (fd < 0) return;

    // A connection counts from its first byte: one refused or never used is no connection.
    struct Stream {
        uint32_t next = 0;            // the sequence number of the next byte expected
        std::optional<size_t> index;  // of connections_
        Bytes pending;                // bytes not yet a whole record
    };
    std::map<uint64_t, Stream> streams;  // by the client's address and port
    std::vector<uint8_t> packet(1 << 17);
    while (!stopping_) {
        pollfd entry{fd, POLLIN, 0};
        if (poll(&entry, 1, 20) <= 0) continue;
        sockaddr_ll from{};
        socklen_t fromLength = sizeof from;
        const ssize_t length =
            recvfrom(fd, packet.data(), packet.size(), 0, reinterpret_cast<sockaddr*>(&from), &fromLength);
        if (length < static_cast<ssize_t>(sizeof(iphdr)) || from.sll_pkttype == PACKET_OUTGOING) continue;
        iphdr ip{};
        std::memcpy(&ip, packet.data(), sizeof ip);
        const size_t ipLength = size_t{ip.ihl} * 4;
        const size_t total = std::min<size_t>(ntohs(ip.tot_len), static_cast<size_t>(length));
        if (ip.protocol != IPPROTO_TCP || ip.daddr != target.s_addr || total < ipLength + sizeof(tcphdr))
            continue;
        tcphdr tcp{};
        std::memcpy(&tcp, packet.data() + ipLength, sizeof tcp);
        if (ntohs(tcp.dest) != port) continue;
        const size_t tcpLength = size_t{tcp.doff} * 4;
        if (total < ipLength + tcpLength) continue;
        const uint64_t key = (uint64_t{ntohl(ip.saddr)} << 16) | ntohs(tcp.source);
        const uint32_t sequence = ntohl(tcp.seq);
        if (tcp.syn) {
            const auto known = streams.find(key);
            if (known == streams.end() || known->second.next != sequence + 1)
                streams[key] = Stream{sequence + 1};
            continue;
        }
        const auto found = streams.find(key);
        if (found == streams.end()) continue;
        Stream& stream = found->second;
        const uint8_t* payload = packet.data() + ipLength + tcpLength;
        size_t size = total - ipLength - tcpLength;
        // A segment sent again carries bytes already taken; one beyond a gap cannot be placed.
        const int32_t ahead = static_cast<int32_t>(sequence - stream.next);
        if (ahead > 0 || size_t(-int64_t{ahead}) >= size) continue;
        payload += -ahead;
        size -= static_cast<size_t>(-ahead);
        stream.next += static_cast<uint32_t>(size);
        {
            std::lock_guard lock(mutex_);
            if (!stream.index) {
                stream.index = connections_.size();
                connections_.emplace_back();
            }
        }
        arrive(*stream.index, stream.pending, payload, size);
    }
    close(fd);
}

}  // namespace kavro::test
