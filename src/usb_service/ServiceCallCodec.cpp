#include "usb_service/ServiceCallCodec.h"

namespace kavro {

namespace {

bool hasString(const Json& message, const char* key) {
    auto found = message.find(key);
    return found != message.end() && found->is_string();
}

bool hasBoolean(const Json& message, const char* key) {
    auto found = message.find(key);
    return found != message.end() && found->is_boolean();
}

const char* callName(const ServiceCallNames& names, ServiceCallShape shape) {
    return names.calls[static_cast<size_t>(shape)];
}

}  // namespace

Json encodeServiceCallRequest(const ServiceCallNames& names, const ServiceCallRequest& request) {
    Json json = {{"call", callName(names, request.shape)}};
    if (request.shape == ServiceCallShape::flag) json[names.flagKey] = request.flag;
    if (request.shape == ServiceCallShape::reason) json[names.reasonKey] = request.reason;
    return json;
}

std::optional<ServiceCallRequest> decodeServiceCallRequest(const ServiceCallNames& names,
                                                           const Json& message) {
    if (!message.is_object() || !hasString(message, "call")) return std::nullopt;
    const std::string name = message["call"].get<std::string>();
    ServiceCallRequest request;
    if (name == callName(names, ServiceCallShape::status)) {
        request.shape = ServiceCallShape::status;
    } else if (name == callName(names, ServiceCallShape::goodbye)) {
        request.shape = ServiceCallShape::goodbye;
    } else if (name == callName(names, ServiceCallShape::flag)) {
        if (!hasBoolean(message, names.flagKey)) return std::nullopt;
        request.shape = ServiceCallShape::flag;
        request.flag = message[names.flagKey].get<bool>();
    } else if (name == callName(names, ServiceCallShape::reason)) {
        if (!hasString(message, names.reasonKey)) return std::nullopt;
        request.shape = ServiceCallShape::reason;
        request.reason = message[names.reasonKey].get<std::string>();
        if (request.reason.size() > maximumServiceCallReasonBytes) return std::nullopt;
        for (char& c : request.reason) {
            if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) c = ' ';
        }
    } else {
        return std::nullopt;
    }
    return request;
}

Json encodeServiceCallReply(ServiceCallShape shape, const ServiceCallReply& reply) {
    switch (shape) {
        case ServiceCallShape::status:
            return Json{{"status", reply.statusData}};
        case ServiceCallShape::flag:
        case ServiceCallShape::reason:
            return Json{{"ok", reply.ok}, {"message", reply.message}, {"status", reply.statusData}};
        case ServiceCallShape::goodbye:
            return Json::object();
    }
    return Json::object();
}

std::optional<ServiceCallReply> decodeServiceCallReply(ServiceCallShape shape, const Json& message) {
    if (!message.is_object()) return std::nullopt;
    ServiceCallReply reply;
    switch (shape) {
        case ServiceCallShape::status:
            if (!hasString(message, "status")) return std::nullopt;
            reply.statusData = message["status"].get<std::string>();
            return reply;
        case ServiceCallShape::flag:
        case ServiceCallShape::reason:
            if (!hasBoolean(message, "ok") || !hasString(message, "message") || !hasString(message, "status"))
                return std::nullopt;
            reply.ok = message["ok"].get<bool>();
            reply.message = message["message"].get<std::string>();
            reply.statusData = message["status"].get<std::string>();
            return reply;
        case ServiceCallShape::goodbye:
            return reply;
    }
    return std::nullopt;
}

}  // namespace kavro
