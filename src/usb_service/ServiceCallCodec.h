// The JSON forms of the calls that a background service answers over the
// service channel. Both services speak the same four shapes, in this order:
// a status query, a flag setter, a request with a reason, and the client's
// goodbye; each has its own call names and argument keys. Every reply that
// carries a status carries the service's status document as text (empty when
// it could not be encoded), exactly as the service encoded it. Pure; any thread.
#pragma once

#include <array>
#include <optional>
#include <string>

#include "base/Json.h"
#include "model/EnumTraits.h"

namespace kavro {

enum class ServiceCallShape { status = 0, flag = 1, reason = 2, goodbye = 3 };

struct ServiceCallNames {
    std::array<const char*, enumCaseCount<ServiceCallShape>> calls;  // by shape
    const char* flagKey;
    const char* reasonKey;
};

struct ServiceCallRequest {
    ServiceCallShape shape = ServiceCallShape::status;
    bool flag = false;
    std::string reason;

    bool operator==(const ServiceCallRequest&) const = default;
};

struct ServiceCallReply {
    bool ok = false;
    std::string message;
    std::string statusData;

    bool operator==(const ServiceCallReply&) const = default;
};

inline constexpr size_t maximumServiceCallReasonBytes = 1024;

Json encodeServiceCallRequest(const ServiceCallNames& names, const ServiceCallRequest& request);
// None for an unknown call or an argument of the wrong kind; a reason longer
// than maximumServiceCallReasonBytes is refused and its control characters
// become spaces (it reaches log lines).
std::optional<ServiceCallRequest> decodeServiceCallRequest(const ServiceCallNames& names,
                                                           const Json& message);

// status: the status only; flag and reason: ok, message and status; goodbye: nothing.
Json encodeServiceCallReply(ServiceCallShape shape, const ServiceCallReply& reply);
std::optional<ServiceCallReply> decodeServiceCallReply(ServiceCallShape shape, const Json& message);

}  // namespace kavro
