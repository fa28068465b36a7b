// The calls between the desktop application and the root USB link service
// and their JSON forms over the service channel. Each reply that carries a
// status carries the service's status document as text (empty when it could
// not be encoded), exactly as the service encoded it.
#pragma once

#include <optional>
#include <string>

#include "base/Json.h"
#include "usb_service/ServiceCallCodec.h"

namespace kavro {

// The service's socket: /run/kavro/usb-server.sock below the system root.
std::string usbServerSocketPath();

// In the order of ServiceCallShape.
enum class USBServerCall { ping, setLaunchAtLoginEnabled, requestUSBRefreshWithReason, clientWillDisconnect };

struct USBServerRequest {
    USBServerCall call = USBServerCall::ping;
    bool enabled = false;  // setLaunchAtLoginEnabled
    std::string reason;    // requestUSBRefreshWithReason

    bool operator==(const USBServerRequest&) const = default;
};

using USBServerReply = ServiceCallReply;

Json encodeUSBServerRequest(const USBServerRequest& request);
// None for an unknown call or an argument of the wrong kind; control
// characters in the reason become spaces (it reaches log lines).
std::optional<USBServerRequest> decodeUSBServerRequest(const Json& message);

// ping: the status only; the policy and refresh calls: ok, message and status; the goodbye: nothing.
Json encodeUSBServerReply(USBServerCall call, const USBServerReply& reply);
std::optional<USBServerReply> decodeUSBServerReply(USBServerCall call, const Json& message);

}  // namespace kavro
