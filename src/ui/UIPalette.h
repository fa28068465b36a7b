// The fixed colours of the main window's panels and the blend that the connect
// button derives its gradients with. Colours are sRGB fractions; every palette
// colour is a whole number of 255ths and opaque. Pure; any thread.
#pragma once

namespace kavro {

struct RGBComponents {
    double red = 0;
    double green = 0;
    double blue = 0;

    static constexpr RGBComponents bytes(int red, int green, int blue) {
        return {red / 255.0, green / 255.0, blue / 255.0};
    }
    bool operator==(const RGBComponents&) const = default;
};

namespace UIPalette {

inline constexpr RGBComponents barPlateFill = RGBComponents::bytes(18, 22, 29);
inline constexpr RGBComponents barPlateStroke = RGBComponents::bytes(56, 72, 92);
inline constexpr RGBComponents buttonRingFill = RGBComponents::bytes(24, 35, 48);
inline constexpr RGBComponents buttonRingStroke = RGBComponents::bytes(45, 70, 96);
inline constexpr RGBComponents buttonHoverStroke = RGBComponents::bytes(245, 235, 220);
inline constexpr RGBComponents buttonTitle = RGBComponents::bytes(246, 252, 255);
inline constexpr RGBComponents panelBackground = RGBComponents::bytes(18, 22, 29);
inline constexpr RGBComponents panelBorder = RGBComponents::bytes(66, 80, 100);
inline constexpr RGBComponents panelTitle = RGBComponents::bytes(238, 244, 252);
inline constexpr RGBComponents panelSection = RGBComponents::bytes(150, 166, 186);
inline constexpr RGBComponents panelLabel = RGBComponents::bytes(135, 150, 170);
inline constexpr RGBComponents panelDivider = RGBComponents::bytes(48, 60, 76);
inline constexpr RGBComponents toneGood = RGBComponents::bytes(104, 238, 165);
inline constexpr RGBComponents toneWarning = RGBComponents::bytes(245, 196, 112);
inline constexpr RGBComponents toneError = RGBComponents::bytes(255, 120, 120);
inline constexpr RGBComponents toneMuted = RGBComponents::bytes(155, 165, 178);
inline constexpr RGBComponents toneNeutral = RGBComponents::bytes(218, 228, 240);
// Tone 5 is drawn on the panel background (18, 22, 29), where a near-black
// text would vanish; it takes the muted tone's colour to stay readable.
inline constexpr RGBComponents toneDark = toneMuted;

inline constexpr RGBComponents white = RGBComponents::bytes(255, 255, 255);
inline constexpr RGBComponents black = RGBComponents::bytes(0, 0, 0);

// Moves `base` towards `target` by `percent` (clamped to 0...100, below 1
// counts as 0), each channel rounded down to a whole number of 255ths.
RGBComponents blend(double percent, const RGBComponents& target, const RGBComponents& base);

}  // namespace UIPalette

}  // namespace kavro
