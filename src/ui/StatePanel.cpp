#include "ui/StatePanel.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "base/Text.h"
#include "model/EnumTraits.h"

namespace kavro {

namespace {

using Tone = StatePanelTone;
using Element = StatePanelElement;

Element row(std::string label, std::string value, Tone tone) {
    return {Element::Kind::row, std::move(label), std::move(value), tone};
}

std::string number(double value, int digits) {
    return formatFixed(value, digits);
}

std::string whole(double value) {
    return std::to_string(static_cast<int64_t>(std::trunc(value)));
}

std::pair<std::string, Tone> deviceText(DeviceState state) {
    switch (state) {
        case DeviceState::ready:
            return {"USB RNDIS READY", Tone::good};
        case DeviceState::error:
            return {"USB RNDIS ERROR", Tone::error};
        case DeviceState::waitingForDevice:
        case DeviceState::removed:
            break;
    }
    return {"USB RNDIS NOT FOUND", Tone::warning};
}

Tone sessionServerTone(const KAVROSessionServerStatus& status) {
    if (!status.running) return Tone::error;
    const std::string role = toUpperASCII(status.role);
    const std::string session = toUpperASCII(status.session);
    const bool resting =
        session == "IDLE" || session == "DISCOVERING" || session == "PEER_FOUND" || session == "ERROR";
    if (role != "CONTROLLED" || resting) return status.localIPAddress ? Tone::neutral : Tone::warning;
    return Tone::good;
}

Tone usbServerTone(const KAVROUSBServerStatus& status) {
    if (!status.running || status.euid != 0) return Tone::error;
    if (status.interfacePresent) return Tone::good;
    return status.usbPresent ? Tone::warning : Tone::muted;
}

std::string linkAddressText(const NetworkSnapshot& network) {
    if (!network.localIPAddress) return "-";
    return network.interfaceName.value_or("-") + "  " + *network.localIPAddress + " / " +
           network.subnetMask.value_or("-");
}

std::pair<std::string, Tone> hidText(HIDState state) {
    switch (state) {
        case HIDState::unavailable:
            return {"HID=0", Tone::warning};
        case HIDState::ready:
            return {"HID READY", Tone::good};
        case HIDState::active:
            return {"HID ACTIVE", Tone::good};
        case HIDState::error:
            break;
    }
    return {"HID ERROR", Tone::error};
}

std::pair<std::string, Tone> permissionText(PermissionState state) {
    switch (state) {
        case PermissionState::unknown:
            return {"UNKNOWN", Tone::warning};
        case PermissionState::required:
            return {"REQUIRED", Tone::warning};
        case PermissionState::granted:
            return {"GRANTED", Tone::good};
        case PermissionState::denied:
            break;
    }
    return {"DENIED", Tone::error};
}

std::string peerText(const PeerSnapshot& peer) {
    std::string text = peer.name.value_or("-");
    if (peer.ipAddress) text += " " + *peer.ipAddress;
    return text;
}

std::string channelWord(ChannelState state) {
    switch (state) {
        case ChannelState::disconnected:
            return "断开";
        case ChannelState::connecting:
            return "连接中";
        case ChannelState::connected:
            return "连接";
        case ChannelState::error:
            break;
    }
    return "错误";
}

std::string channelText(const NetworkSnapshot& network) {
    return "CTL:" + channelWord(network.control) + " V:" + channelWord(network.video) +
           " I:" + channelWord(network.input) + " A:" + channelWord(network.audio) +
           " C:" + channelWord(network.clipboard);
}

Tone dragTone(const RuntimeSnapshot& snapshot) {
    switch (snapshot.localDrag.phase) {
        case LocalDragPhase::idle:
            return snapshot.transfer.state == TransferState::error ? Tone::error : Tone::muted;
        case LocalDragPhase::scanning:
        case LocalDragPhase::threshold:
        case LocalDragPhase::preparing:
        case LocalDragPhase::waitingAck:
            return Tone::warning;
        case LocalDragPhase::captured:
        case LocalDragPhase::ready:
            return Tone::good;
        case LocalDragPhase::noSelection:
        case LocalDragPhase::suppressed:
        case LocalDragPhase::error:
            break;
    }
    return Tone::error;
}

std::string dragText(const RuntimeSnapshot& snapshot) {
    const LocalDragSnapshot& drag = snapshot.localDrag;
    if (!drag.active) return toUpperASCII(rawValue(snapshot.transfer.state));
    const uint64_t capped = std::min<uint64_t>(drag.totalBytes, std::numeric_limits<int64_t>::max());
    const std::string size = drag.totalBytes == 0 ? "-" : fileByteCountText(capped);
    return "LOCAL DRAG " + std::string(displayLabel(drag.phase)) + " CNT:" + std::to_string(drag.fileCount) +
           " SIZE:" + size + " DIR:" + (drag.hasFolder ? "Y" : "N");
}

std::string virtualScreenText(const RuntimeSnapshot& snapshot) {
    if (snapshot.virtualScreen == VirtualScreenState::disabled) return "OFF  DPI:100%  UI:65%";
    return "VSCREEN:" + toUpperASCII(rawValue(snapshot.virtualScreen)) +
           "  INPUT:" + toUpperASCII(rawValue(snapshot.input));
}

std::string remoteResolutionText(const RuntimeSnapshot& snapshot) {
    if (snapshot.role != SessionRole::controller) return "未连接";
    const VideoMetricsSnapshot& metrics = snapshot.videoMetrics;
    if (metrics.streamWidth > 0 && metrics.streamHeight > 0) {
        return std::to_string(metrics.streamWidth) + "×" + std::to_string(metrics.streamHeight);
    }
    return "等待视频";
}

std::string renderText(const VideoViewportSnapshot& viewport, VideoRenderMode modelMode) {
    if (!viewport.isValid()) return std::string(shortLabel(modelMode));
    const Rect& visible = viewport.visibleSourceRect;
    return std::string(shortLabel(viewport.mode)) + " D:" + whole(viewport.drawableSize.width) + "x" +
           whole(viewport.drawableSize.height) + " C:" + whole(visible.minX()) + "," + whole(visible.minY()) +
           " " + whole(visible.width) + "x" + whole(visible.height) +
           " B:" + number(viewport.backingScaleFactor, 2);
}

std::pair<std::string, Tone> videoText(const RuntimeSnapshot& snapshot) {
    static constexpr auto words = enumTable<VideoState, const char*>({"OFF", "WAIT", "RECV", "SEND", "ERR"});
    static constexpr auto tones =
        enumTable<VideoState, Tone>({Tone::muted, Tone::muted, Tone::good, Tone::good, Tone::error});
    const auto index = static_cast<size_t>(snapshot.video);
    const VideoMetricsSnapshot& m = snapshot.videoMetrics;
    std::string text = words[index];
    if (m.streamWidth >= 1)
        text += " " + std::to_string(m.streamWidth) + "x" + std::to_string(m.streamHeight);
    if (snapshot.video == VideoState::sending) {
        text += "  C:" + std::to_string(m.capturedFrames) + " E:" + std::to_string(m.encodedFrames) +
                " S:" + std::to_string(m.sentFrames);
    } else {
        text += "  R:" + std::to_string(m.receivedFrames) + " D:" + std::to_string(m.decodedFrames) +
                " P:" + std::to_string(m.presentedFrames);
    }
    return {text, tones[index]};
}

std::string rateText(const RuntimeSnapshot& snapshot) {
    const VideoMetricsSnapshot& m = snapshot.videoMetrics;
    if (snapshot.video == VideoState::sending || snapshot.role == SessionRole::controlled) {
        return "CAP:" + number(m.captureFPS, 0) + " ENC:" + number(m.encodeFPS, 0) +
               " TX:" + number(m.sendFPS, 0) + "  " + number(m.transmitMbps, 1) + "Mbps";
    }
    return "RX:" + number(m.receiveFPS, 0) + " DEC:" + number(m.decodeFPS, 0) +
           " REN:" + number(m.renderFPS, 0) + "  " + number(m.receiveMbps, 1) + "Mbps";
}

}  // namespace

RGBComponents toneColour(StatePanelTone tone) {
    switch (tone) {
        case Tone::good:
            return UIPalette::toneGood;
        case Tone::warning:
            return UIPalette::toneWarning;
        case Tone::error:
            return UIPalette::toneError;
        case Tone::muted:
            return UIPalette::toneMuted;
        case Tone::neutral:
            return UIPalette::toneNeutral;
        case Tone::dark:
            break;
    }
    return UIPalette::toneDark;
}

std::vector<StatePanelElement> statePanelElements(const StatePanelInputs& inputs) {
    const RuntimeSnapshot& s = inputs.snapshot;
    const Element divider{Element::Kind::divider, {}, {}, Tone::neutral};
    std::vector<Element> out;
    out.push_back({Element::Kind::title, {}, "状态视图", Tone::neutral});
    out.push_back({Element::Kind::gap, {}, {}, Tone::neutral});
    out.push_back({Element::Kind::section, {}, "硬件", Tone::neutral});
    const auto [device, deviceTone] = deviceText(s.device);
    out.push_back(row("STATUS", device, deviceTone));
    out.push_back(row("SERVER", inputs.sessionServer.summaryLine(), sessionServerTone(inputs.sessionServer)));
    out.push_back(row("USB ROOT", inputs.usbServer.summaryLine(), usbServerTone(inputs.usbServer)));
    out.push_back(row("IP/MASK", linkAddressText(s.network), Tone::muted));
    const auto [hid, hidTone] = hidText(s.hid);
    out.push_back(row("HID", hid, hidTone));
    const auto [permission, permissionTone] = permissionText(s.permission);
    out.push_back(row("PERM", permission, permissionTone));
    out.push_back(divider);
    out.push_back(row("STATE", std::string(displayName(s.session)), Tone::dark));
    out.push_back(row("ROLE", rawString(s.role), Tone::dark));
    out.push_back(row("PEER", peerText(s.peer), Tone::dark));
    out.push_back(divider);
    out.push_back(row("NET", channelText(s.network), Tone::neutral));
    out.push_back(divider);
    out.push_back({Element::Kind::section, {}, "内部", Tone::neutral});
    out.push_back(row("HTTP", "OFF  PORT:0  DL:0  LAST:0", Tone::muted));
    out.push_back(row("MOUSE", "X:0 Y:0  L:U R:U M:U", Tone::good));
    out.push_back(row("DRAG", dragText(s), dragTone(s)));
    if (s.localDrag.active) {
        const auto& drag = s.localDrag;
        if (!drag.source.empty()) out.push_back(row("LSOURCE", drag.source, Tone::neutral));
        for (size_t i = 0; i < drag.paths.size() && i < 4; ++i) {
            out.push_back(row("LFILE" + std::to_string(i + 1), drag.paths[i], Tone::neutral));
        }
        if (drag.paths.size() >= 5) {
            out.push_back(
                row("LFILE+", "+" + std::to_string(drag.paths.size() - 4) + " more", Tone::neutral));
        }
    }
    if (!inputs.desktopPointerReachable) {
        out.push_back(row("SCREEN", "OFF  NEEDS X11 SESSION (WAYLAND)", Tone::muted));
    } else {
        out.push_back(row("SCREEN", virtualScreenText(s),
                          s.virtualScreen == VirtualScreenState::disabled ? Tone::muted : Tone::good));
    }
    out.push_back(row("PATH", "-", Tone::muted));
    out.push_back(divider);
    out.push_back(row("LOCAL RES", inputs.localResolution, Tone::neutral));
    const std::string remote = remoteResolutionText(s);
    out.push_back(row("对端视频分辨率", remote,
                      remote == "未连接" || remote == "等待视频" ? Tone::muted : Tone::neutral));
    out.push_back(row("RENDER", renderText(inputs.viewport, inputs.renderMode), Tone::neutral));
    const auto [video, videoTone] = videoText(s);
    out.push_back(row("VIDEO", video, videoTone));
    out.push_back(row("PERF", rateText(s), Tone::neutral));
    out.push_back(row("DIAG", s.diagnostics.summary(),
                      s.diagnostics.activeWarningCount > 0 ? Tone::warning : Tone::good));
    out.push_back(row("MSG", s.message, Tone::neutral));
    return out;
}

double statePanelCardWidth(double containerWidth) {
    const double width = std::min(containerWidth / 3, 460.0);
    if (width >= 340) return width;
    return containerWidth > 356 ? 340 : std::max(containerWidth - 16, 0.0);
}

double statePanelMaximumHeight(double containerHeight) {
    return std::max(containerHeight - 16, 0.0);
}

std::string scaledByteCountText(uint64_t bytes, size_t unitCount) {
    static const char* units[] = {"KB", "MB", "GB", "TB", "PB", "EB"};
    static const int digits[] = {0, 1, 2, 2, 2, 2};
    unitCount = std::clamp<size_t>(unitCount, 1, std::size(units));
    double value = static_cast<double>(bytes) / 1000.0;
    size_t unit = 0;
    while (unit + 1 < unitCount) {
        // Moves up once the value, as it would be shown, reaches a thousand.
        const double scale = std::pow(10.0, digits[unit]);
        if (std::round(value * scale) / scale < 1000.0) break;
        value /= 1000.0;
        ++unit;
    }
    std::string text = formatFixed(value, digits[unit]);
    if (text.find('.') != std::string::npos) {
        while (text.back() == '0') text.pop_back();
        if (text.back() == '.') text.pop_back();
    }
    return text + " " + units[unit];
}

std::string fileByteCountText(uint64_t bytes) {
    std::string text = scaledByteCountText(bytes, 4);
    if (startsWith(text, "0 ")) text[0] = '1';  // a non-zero size never reads as zero
    return text;
}

}  // namespace kavro
