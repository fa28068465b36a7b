#include "usb_service/USBServerProtocol.h"

#include "base/Paths.h"

namespace kavro {

namespace {

const char* callName(USBServerCall call) {
    switch (call) {
        case USBServerCall::ping:
            return "ping";
        case USBServerCall::setLaunchAtLoginEnabled:
            return "setLaunchAtLoginEnabled";
        case USBServerCall::requestUSBRefreshWithReason:
            return "requestUSBRefreshWithReason";
        case USBServerCall::clientWillDisconnect:
            return "clientWillDisconnect";
    }
    return "";
}

bool hasString(const Json& message, const char* key) {
    auto found = message.find(key);
    return found != message.end() && found->is_string();
}

bool hasBoolean(const Json& message, const char* key) {
    auto found = message.find(key);
    return found != message.end() && found->is_boolean();
}

}  // namespace

std::string usbServerSocketPath() {
    return Paths::system("/run/kavro/usb-server.sock");
}

Json encodeUSBServerRequest(const USBServerRequest& request) {
    Json json = {{"call", callName(request.call)}};
    if (request.call == USBServerCall::setLaunchAtLoginEnabled) json["enabled"] = request.enabled;
    if (request.call == USBServerCall::requestUSBRefreshWithReason) json["reason"] = request.reason;
    return json;
}

std::optional<USBServerRequest> decodeUSBServerRequest(const Json& message) {
    if (!message.is_object() || !hasString(message, "call")) return std::nullopt;
    const std::string name = message["call"].get<std::string>();
    USBServerRequest request;
    if (name == "ping") {
        request.call = USBServerCall::ping;
    } else if (name == "clientWillDisconnect") {
        request.call = USBServerCall::clientWillDisconnect;
    } else if (name == "setLaunchAtLoginEnabled") {
        if (!hasBoolean(message, "enabled")) return std::nullopt;
        request.call = USBServerCall::setLaunchAtLoginEnabled;
        request.enabled = message["enabled"].get<bool>();
    } else if (name == "requestUSBRefreshWithReason") {
        if (!hasString(message, "reason")) return std::nullopt;
        request.call = USBServerCall::requestUSBRefreshWithReason;
        request.reason = message["reason"].get<std::string>();
        if (request.reason.size() > maximumRefreshReasonBytes) return std::nullopt;
        for (char& c : request.reason) {
            if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) c = ' ';
        }
    } else {
        return std::nullopt;
    }
    return request;
}

Json encodeUSBServerReply(USBServerCall call, const USBServerReply& reply) {
    switch (call) {
        case USBServerCall::ping:
            return Json{{"status", reply.statusData}};
        case USBServerCall::setLaunchAtLoginEnabled:
        case USBServerCall::requestUSBRefreshWithReason:
            return Json{{"ok", reply.ok}, {"message", reply.message}, {"status", reply.statusData}};
        case USBServerCall::clientWillDisconnect:
            return Json::object();
    }
    return Json::object();
}

std::optional<USBServerReply> decodeUSBServerReply(USBServerCall call, const Json& message) {
    if (!message.is_object()) return std::nullopt;
    USBServerReply reply;
    switch (call) {
        case USBServerCall::ping:
            if (!hasString(message, "status")) return std::nullopt;
            reply.statusData = message["status"].get<std::string>();
            return reply;
        case USBServerCall::setLaunchAtLoginEnabled:
        case USBServerCall::requestUSBRefreshWithReason:
            if (!hasBoolean(message, "ok") || !hasString(message, "message") || !hasString(message, "status"))
                return std::nullopt;
            reply.ok = message["ok"].get<bool>();
            reply.message = message["message"].get<std::string>();
            reply.statusData = message["status"].get<std::string>();
            return reply;
        case USBServerCall::clientWillDisconnect:
            return reply;
    }
    return std::nullopt;
}

}  // namespace kavro
