// What the connect button shows: its state derived from the runtime snapshot,
// the title in either language, its colours and gradients, and the bar's
// size scale and layout. Pure; any thread. The widget is BottomConnectView.
#pragma once

#include <string>

#include "model/Geometry.h"
#include "model/RuntimeSnapshot.h"
#include "ui/UIPalette.h"

namespace kavro {

enum class MainButtonState {
    waitingForDevice,
    waitingForRemote,
    connect,
    connecting,
    beingControlled,
    connected,
    disconnecting
};

// The state together with the language it is shown in.
struct MainButtonPresentation {
    MainButtonState state = MainButtonState::waitingForDevice;
    bool useChinese = true;
    bool operator==(const MainButtonPresentation&) const = default;
};

MainButtonPresentation mainButtonState(const RuntimeSnapshot& snapshot, bool useChinese);
std::string title(MainButtonState state, bool useChinese);
RGBComponents fillComponents(MainButtonState state);
RGBComponents strokeComponents(MainButtonState state);

struct ButtonGradient {
    RGBComponents top;
    RGBComponents bottom;
    bool operator==(const ButtonGradient&) const = default;
};
ButtonGradient buttonGradient(MainButtonState state, bool hovering, bool pressed);

// Every size of the bar is a base value times this: the main screen's height
// in points over 2160, clamped to 0.65...1.0 (1080 points without a screen).
double connectBarScale(double mainScreenHeight);

// Where the bar's parts lie in a container of the given size (origin top-left).
struct ConnectBarLayout {
    Rect bar;     // the plate, clipped to a rounded rectangle of barCornerRadius
    Rect button;  // the button body; the ring extends ringInset beyond it
    double barCornerRadius = 0;
    double plateCornerRadius = 0;
    double ringCornerRadius = 0;
    double ringInset = 0;
    double buttonCornerRadius = 0;
    double titleSize = 0;
    double titleMargin = 0;
};
ConnectBarLayout connectBarLayout(Size container, double scale);

}  // namespace kavro
