#include "model/ServiceStatus.h"

namespace kavro {

std::string KAVROUSBServerStatus::summaryLine() const {
    if (!running) return "OFFLINE " + lastResult;
    const std::string user = euid == 0 ? "ROOT" : "UID:" + std::to_string(euid);
    const char* link = !usbPresent ? "USB ABSENT" : interfacePresent ? "RNDIS READY" : "RNDIS WAIT";
    return "RUN v" + version + " PID:" + std::to_string(pid) + " " + user + " " + link;
}

std::string KAVROSessionServerStatus::summaryLine() const {
    if (!running) return "OFFLINE " + lastResult;
    const std::string peer = peerName ? *peerName : peerIPAddress ? *peerIPAddress : "-";
    return "RUN v" + version + " PID:" + std::to_string(pid) + " " + mode + " " + session + "/" + role +
           " peer=" + peer;
}

}  // namespace kavro
