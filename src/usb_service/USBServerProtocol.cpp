#include "usb_service/USBServerProtocol.h"

#include "base/Paths.h"
#include "startup/StartupJobTable.h"

namespace kavro {

namespace {

// The calls in the order of the shapes they have.
constexpr ServiceCallNames usbServerCallNames{
    enumTable<ServiceCallShape, const char*>(
        {"ping", "setLaunchAtLoginEnabled", "requestUSBRefreshWithReason", "clientWillDisconnect"}),
    "enabled", "reason"};

constexpr ServiceCallShape shapeOf(USBServerCall call) {
    return static_cast<ServiceCallShape>(call);
}
static_assert(enumCaseCount<USBServerCall> == enumCaseCount<ServiceCallShape> &&
              shapeOf(USBServerCall::setLaunchAtLoginEnabled) == ServiceCallShape::flag &&
              shapeOf(USBServerCall::requestUSBRefreshWithReason) == ServiceCallShape::reason &&
              shapeOf(USBServerCall::clientWillDisconnect) == ServiceCallShape::goodbye);

}  // namespace

std::string usbServerSocketPath() {
    return Paths::system(std::string("/run/") + usbServerSocketName);
}

Json encodeUSBServerRequest(const USBServerRequest& request) {
    return encodeServiceCallRequest(usbServerCallNames,
                                    {shapeOf(request.call), request.enabled, request.reason});
}

std::optional<USBServerRequest> decodeUSBServerRequest(const Json& message) {
    auto decoded = decodeServiceCallRequest(usbServerCallNames, message);
    if (!decoded) return std::nullopt;
    return USBServerRequest{static_cast<USBServerCall>(decoded->shape), decoded->flag, decoded->reason};
}

Json encodeUSBServerReply(USBServerCall call, const USBServerReply& reply) {
    return encodeServiceCallReply(shapeOf(call), reply);
}

std::optional<USBServerReply> decodeUSBServerReply(USBServerCall call, const Json& message) {
    return decodeServiceCallReply(shapeOf(call), message);
}

}  // namespace kavro
