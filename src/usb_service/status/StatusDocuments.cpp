#include "usb_service/status/StatusDocuments.h"

#include <cmath>
#include <limits>
#include <nlohmann/json.hpp>

namespace kavro {

namespace {

using OrderedJson = nlohmann::ordered_json;
using Json = nlohmann::json;

// Collects the fields of one JSON object by the document rules; the first
// violation makes the whole document fail.
class FieldReader {
  public:
    explicit FieldReader(const Json& object) : object_(object) {}
    bool ok() const { return ok_; }

    void operator()(const char* key, bool& value) {
        const Json* field = required(key);
        if (!field) return;
        if (!field->is_boolean()) return fail();
        value = field->get<bool>();
    }
    void operator()(const char* key, std::string& value) {
        const Json* field = required(key);
        if (!field) return;
        if (!field->is_string()) return fail();
        value = field->get<std::string>();
    }
    void operator()(const char* key, std::optional<std::string>& value) {
        auto found = object_.find(key);
        if (found == object_.end() || found->is_null()) {
            value.reset();
            return;
        }
        if (!found->is_string()) return fail();
        value = found->get<std::string>();
    }
    void operator()(const char* key, double& value) {
        const Json* field = required(key);
        if (!field) return;
        if (!field->is_number()) return fail();
        value = field->get<double>();
        if (!std::isfinite(value)) fail();
    }
    template <typename Integer>
    void readInteger(const char* key, Integer& value) {
        const Json* field = required(key);
        if (!field) return;
        using Limits = std::numeric_limits<Integer>;
        if (field->is_number_unsigned()) {
            const uint64_t number = field->get<uint64_t>();
            if (number > static_cast<uint64_t>(Limits::max())) return fail();
            value = static_cast<Integer>(number);
        } else if (field->is_number_integer()) {
            const int64_t number = field->get<int64_t>();
            if (number < static_cast<int64_t>(Limits::min())) return fail();
            if (number > 0 && static_cast<uint64_t>(number) > static_cast<uint64_t>(Limits::max()))
                return fail();
            value = static_cast<Integer>(number);
        } else if (field->is_number_float()) {
            // A whole number written with a fraction or exponent (5.0, 1e2) is still that number.
            const double number = field->get<double>();
            if (!std::isfinite(number) || std::floor(number) != number) return fail();
            // The bounds as doubles: min is a power of two, max + 1 is one too.
            const double low = static_cast<double>(Limits::min());
            const double high = static_cast<double>(Limits::max() / 2 + 1) * 2.0;
            if (number < low || number >= high) return fail();
            value = static_cast<Integer>(number);
        } else {
            fail();
        }
    }
    void operator()(const char* key, int32_t& value) { readInteger(key, value); }
    void operator()(const char* key, int64_t& value) { readInteger(key, value); }
    void operator()(const char* key, uint32_t& value) { readInteger(key, value); }
    void operator()(const char* key, uint16_t& value) { readInteger(key, value); }
    void operator()(const char* key, std::vector<std::string>& value) {
        const Json* field = required(key);
        if (!field) return;
        if (!field->is_array()) return fail();
        value.clear();
        for (const auto& element : *field) {
            if (!element.is_string()) return fail();
            value.push_back(element.get<std::string>());
        }
    }
    void operator()(const char* key, std::vector<KAVROSessionServerPeer>& value);

  private:
    const Json* required(const char* key) {
        if (!ok_) return nullptr;
        auto found = object_.find(key);
        if (found == object_.end() || found->is_null()) {
            fail();
            return nullptr;
        }
        return &*found;
    }
    void fail() { ok_ = false; }

    const Json& object_;
    bool ok_ = true;
};

// The fields of each document in declaration order, for the writer and the reader alike.
template <typename Peer, typename Visit>
void visitPeer(Peer& peer, Visit& visit) {
    visit("id", peer.id);
    visit("name", peer.name);
    visit("ipAddress", peer.ipAddress);
    visit("version", peer.version);
    visit("discoveryPort", peer.discoveryPort);
    visit("controlPort", peer.controlPort);
    visit("videoPort", peer.videoPort);
    visit("inputPort", peer.inputPort);
    visit("audioPort", peer.audioPort);
    visit("clipboardPort", peer.clipboardPort);
    visit("lastSeen", peer.lastSeen);
}

template <typename Status, typename Visit>
void visitUSBStatus(Status& status, Visit& visit) {
    visit("running", status.running);
    visit("version", status.version);
    visit("pid", status.pid);
    visit("uid", status.uid);
    visit("euid", status.euid);
    visit("launchAtLoginEnabled", status.launchAtLoginEnabled);
    visit("usbPresent", status.usbPresent);
    visit("interfacePresent", status.interfacePresent);
    visit("bsdNames", status.bsdNames);
    visit("refreshInProgress", status.refreshInProgress);
    visit("lastResult", status.lastResult);
    visit("updatedAt", status.updatedAt);
}

template <typename Status, typename Visit>
void visitSessionStatus(Status& status, Visit& visit) {
    visit("running", status.running);
    visit("version", status.version);
    visit("pid", status.pid);
    visit("uid", status.uid);
    visit("euid", status.euid);
    visit("mode", status.mode);
    visit("persistentEnabled", status.persistentEnabled);
    visit("session", status.session);
    visit("role", status.role);
    visit("peerID", status.peerID);
    visit("peerName", status.peerName);
    visit("peerIPAddress", status.peerIPAddress);
    visit("peerVersion", status.peerVersion);
    visit("interfaceName", status.interfaceName);
    visit("interfaceDisplayName", status.interfaceDisplayName);
    visit("localIPAddress", status.localIPAddress);
    visit("subnetMask", status.subnetMask);
    visit("interfaceIndex", status.interfaceIndex);
    visit("controlState", status.controlState);
    visit("videoChannelState", status.videoChannelState);
    visit("inputChannelState", status.inputChannelState);
    visit("audioChannelState", status.audioChannelState);
    visit("clipboardChannelState", status.clipboardChannelState);
    visit("videoState", status.videoState);
    visit("inputState", status.inputState);
    visit("audioState", status.audioState);
    visit("clipboardState", status.clipboardState);
    visit("captureFPS", status.captureFPS);
    visit("encodeFPS", status.encodeFPS);
    visit("sendFPS", status.sendFPS);
    visit("transmitMbps", status.transmitMbps);
    visit("streamWidth", status.streamWidth);
    visit("streamHeight", status.streamHeight);
    visit("peers", status.peers);
    visit("lastResult", status.lastResult);
    visit("updatedAt", status.updatedAt);
}

std::optional<KAVROSessionServerPeer> readPeer(const Json& object) {
    if (!object.is_object()) return std::nullopt;
    KAVROSessionServerPeer peer;
    FieldReader reader(object);
    visitPeer(peer, reader);
    if (!reader.ok()) return std::nullopt;
    return peer;
}

void FieldReader::operator()(const char* key, std::vector<KAVROSessionServerPeer>& value) {
    const Json* field = required(key);
    if (!field) return;
    if (!field->is_array()) return fail();
    value.clear();
    for (const auto& element : *field) {
        auto peer = readPeer(element);
        if (!peer) return fail();
        value.push_back(std::move(*peer));
    }
}

std::optional<Json> parseObject(std::string_view data) {
    Json json = Json::parse(data, nullptr, false);
    if (json.is_discarded() || !json.is_object()) return std::nullopt;
    return json;
}

// Builds the compact object; a floating-point value JSON cannot carry fails the whole document.
class FieldWriter {
  public:
    bool ok() const { return ok_; }
    std::string text() const { return json_.dump(-1, ' ', false, OrderedJson::error_handler_t::replace); }
    const OrderedJson& json() const { return json_; }

    template <typename Value>
    void operator()(const char* key, const Value& value) {
        json_[key] = value;
    }
    void operator()(const char* key, double value) {
        if (!std::isfinite(value)) ok_ = false;
        json_[key] = value;
    }
    void operator()(const char* key, const std::optional<std::string>& value) {
        if (value) json_[key] = *value;
    }
    void operator()(const char* key, const std::vector<KAVROSessionServerPeer>& peers) {
        OrderedJson list = OrderedJson::array();
        for (const auto& peer : peers) {
            FieldWriter writer;
            visitPeer(peer, writer);
            if (!writer.ok()) ok_ = false;
            list.push_back(writer.json());
        }
        json_[key] = std::move(list);
    }

  private:
    OrderedJson json_ = OrderedJson::object();
    bool ok_ = true;
};

template <typename Document, typename Visitor>
std::optional<std::string> encode(const Document& document, Visitor visitFields) {
    FieldWriter writer;
    visitFields(document, writer);
    if (!writer.ok()) return std::nullopt;
    return writer.text();
}

template <typename Document, typename Visitor>
std::optional<Document> decode(std::string_view data, Visitor visitFields) {
    auto json = parseObject(data);
    if (!json) return std::nullopt;
    Document document;
    FieldReader reader(*json);
    visitFields(document, reader);
    if (!reader.ok()) return std::nullopt;
    return document;
}

}  // namespace

std::optional<std::string> encodeStatusDocument(const KAVROUSBServerStatus& status) {
    return encode(status, [](auto& document, auto& visit) { visitUSBStatus(document, visit); });
}

std::optional<std::string> encodeStatusDocument(const KAVROSessionServerPeer& peer) {
    return encode(peer, [](auto& document, auto& visit) { visitPeer(document, visit); });
}

std::optional<std::string> encodeStatusDocument(const KAVROSessionServerStatus& status) {
    return encode(status, [](auto& document, auto& visit) { visitSessionStatus(document, visit); });
}

std::optional<KAVROUSBServerStatus> decodeKAVROUSBServerStatus(std::string_view data) {
    return decode<KAVROUSBServerStatus>(data,
                                        [](auto& document, auto& visit) { visitUSBStatus(document, visit); });
}

std::optional<KAVROSessionServerPeer> decodeKAVROSessionServerPeer(std::string_view data) {
    auto json = parseObject(data);
    if (!json) return std::nullopt;
    return readPeer(*json);
}

std::optional<KAVROSessionServerStatus> decodeKAVROSessionServerStatus(std::string_view data) {
    return decode<KAVROSessionServerStatus>(
        data, [](auto& document, auto& visit) { visitSessionStatus(document, visit); });
}

KAVROUSBServerStatus decodeUSBServerStatus(std::string_view data) {
    if (auto status = decodeKAVROUSBServerStatus(data)) return *status;
    return KAVROUSBServerStatus::offline();
}

}  // namespace kavro
