#include "ui/MainButtonState.h"

#include <algorithm>

namespace kavro {

MainButtonPresentation mainButtonState(const RuntimeSnapshot& snapshot, bool useChinese) {
    const auto state = [&snapshot] {
        if (snapshot.device != DeviceState::ready) return MainButtonState::waitingForDevice;
        switch (snapshot.session) {
            case SessionState::idle:
            case SessionState::discovering:
                return snapshot.discovery == DiscoveryState::peerFound ? MainButtonState::connect
                                                                       : MainButtonState::waitingForRemote;
            case SessionState::peerFound:
            case SessionState::error:
                return MainButtonState::connect;
            case SessionState::connectedController:
                return MainButtonState::connected;
            case SessionState::connectedControlled:
                return MainButtonState::beingControlled;
            case SessionState::disconnecting:
                return MainButtonState::disconnecting;
            case SessionState::connectingController:
            case SessionState::connectingControlled:
            case SessionState::waitingFirstVideo:
            case SessionState::reconnecting:
                break;
        }
        return MainButtonState::connecting;
    }();
    return {state, useChinese};
}

std::string title(MainButtonState state, bool useChinese) {
    switch (state) {
        case MainButtonState::waitingForDevice:
            return useChinese ? "等待设备插入" : "Waiting for Device";
        case MainButtonState::waitingForRemote:
            return useChinese ? "等待远端" : "Waiting for Remote";
        case MainButtonState::connect:
            return useChinese ? "连接" : "Connect";
        case MainButtonState::connecting:
            return useChinese ? "连接中\u2026" : "Connecting\u2026";
        case MainButtonState::beingControlled:
            return useChinese ? "被控中" : "Being Controlled";
        case MainButtonState::connected:
            return useChinese ? "已连接 \u00B7 点击断开" : "Connected \u00B7 Click to Disconnect";
        case MainButtonState::disconnecting:
            return useChinese ? "断开中\u2026" : "Disconnecting\u2026";
    }
    return {};
}

RGBComponents fillComponents(MainButtonState state) {
    switch (state) {
        case MainButtonState::waitingForDevice:
        case MainButtonState::waitingForRemote:
            return RGBComponents::bytes(82, 88, 96);
        case MainButtonState::connect:
        case MainButtonState::connected:
            return RGBComponents::bytes(38, 150, 96);
        case MainButtonState::connecting:
        case MainButtonState::disconnecting:
            return RGBComponents::bytes(190, 64, 64);
        case MainButtonState::beingControlled:
            return RGBComponents::bytes(58, 118, 190);
    }
    return {};
}

RGBComponents strokeComponents(MainButtonState state) {
    switch (state) {
        case MainButtonState::waitingForDevice:
        case MainButtonState::waitingForRemote:
            return RGBComponents::bytes(112, 120, 130);
        case MainButtonState::connect:
            return RGBComponents::bytes(92, 155, 215);
        case MainButtonState::connected:
            return RGBComponents::bytes(92, 190, 130);
        case MainButtonState::connecting:
        case MainButtonState::disconnecting:
            return RGBComponents::bytes(225, 120, 120);
        case MainButtonState::beingControlled:
            return RGBComponents::bytes(120, 170, 230);
    }
    return {};
}

ButtonGradient buttonGradient(MainButtonState state, bool hovering, bool pressed) {
    const bool waiting =
        state == MainButtonState::waitingForDevice || state == MainButtonState::waitingForRemote;
    const double lift = waiting ? (hovering ? 10 : 0) : (hovering ? 28 : 8);
    const RGBComponents fill = fillComponents(state);
    ButtonGradient gradient{UIPalette::blend(lift, UIPalette::white, fill),
                            UIPalette::blend(34, UIPalette::black, fill)};
    if (pressed) {
        gradient.top = UIPalette::blend(18, UIPalette::black, gradient.top);
        gradient.bottom = UIPalette::blend(18, UIPalette::black, gradient.bottom);
    }
    return gradient;
}

double connectBarScale(double mainScreenHeight) {
    const double height = mainScreenHeight > 0 ? mainScreenHeight : 1080;
    return std::clamp(height / 2160.0, 0.65, 1.0);
}

ConnectBarLayout connectBarLayout(Size container, double scale) {
    const double s = scale;
    ConnectBarLayout layout;
    const double width = std::min(std::max(container.width - 32 * s, 0.0), 360 * s);
    const double height = 64 * s;
    layout.bar = {(container.width - width) / 2, container.height - 30 * s - height, width, height};
    layout.button = {layout.bar.x + 10 * s, layout.bar.y + 8 * s, std::max(width - 20 * s, 0.0),
                     height - 16 * s};
    layout.barCornerRadius = 28 * s;
    layout.plateCornerRadius = 26 * s;
    layout.ringCornerRadius = 26 * s;
    layout.ringInset = 5 * s;
    layout.buttonCornerRadius = 24 * s;
    layout.titleSize = 20 * s;
    layout.titleMargin = 12 * s;
    return layout;
}

}  // namespace kavro
