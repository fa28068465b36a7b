#include "PortalDialog.h"

#include <algorithm>
#include <cstdlib>
#include <vector>

#include "support/VideoTestFrames.h"

namespace kavro::test {

namespace {

// Where the switch lies from the Share button's centre, as GNOME 43's dialog lays it out.
constexpr int switchOffsetX = -23;
constexpr int switchOffsetY = 199;
// How long a click is given to show before the hand clicks again: on a busy machine the desk's
// pictures lag, and a switch clicked again before its first click showed would be turned back off.
constexpr double answerSeconds = 15;

bool isPortalBlue(const uint8_t* bgra) {
    return bgra[0] > 190 && bgra[1] > 100 && bgra[1] < 170 && bgra[2] < 90;
}

bool isSwitchOn(const PixelBuffer& screen, const ScreenBox& share) {
    const int x = share.centerX() + switchOffsetX - 12;
    const int y = share.centerY() + switchOffsetY;
    if (x < 0 || y < 0 || x >= screen.width() || y >= screen.height()) return false;
    return isPortalBlue(screen.data() + static_cast<size_t>(y) * screen.pitch() + 4 * x);
}

std::string blindnessText(GnomeDesk& desk) {
    const std::string reason = desk.blindness();
    return reason.empty() ? std::string() : " (the desk saw nothing more: " + reason + ")";
}

// A person clicks again when the first click did nothing (a new virtual pointer may lose its first press).
bool clickUntilGone(GnomeDesk& desk, int x, int y, const std::string& button, std::string& failure) {
    for (int attempt = 0; attempt < 3; ++attempt) {
        desk.click(x, y);
        if (desk.waitForScreen([](const PixelBuffer& screen) { return !findShareButton(screen); },
                               answerSeconds))
            return true;
    }
    failure = "the portal's dialog stayed after " + button + blindnessText(desk);
    return false;
}

}  // namespace

bool waitForQuadrantWindow(GnomeDesk& desk, double timeoutSeconds) {
    const auto shown = [](const PixelBuffer& screen) {
        for (int q = 0; q < 4; ++q) {
            const int x = (q % 2) * screen.width() / 2 + screen.width() / 4;
            const int y = (q / 2) * screen.height() / 2 + screen.height() / 4;
            const uint8_t* bgra = screen.data() + static_cast<size_t>(y) * screen.pitch() + 4 * x;
            const auto colour = quadrantColour(q);
            for (int c = 0; c < 3; ++c) {
                if (std::abs(bgra[c] - colour[c]) > 12) return false;
            }
        }
        return true;
    };
    return desk.waitForScreen(shown, timeoutSeconds) != nullptr;
}

std::optional<ScreenBox> findShareButton(const PixelBuffer& screen) {
    // The dialog's title bar is light; other blue buttons on the screen (Kavro's permission card
    // among them) sit on dark ground.
    const auto onLightGround = [&](const ScreenBox& box) {
        const int y = box.top - 4;
        if (y < 0) return false;
        const uint8_t* bgra = screen.data() + static_cast<size_t>(y) * screen.pitch() + 4 * box.centerX();
        return bgra[0] > 200 && bgra[1] > 200 && bgra[2] > 200;
    };
    // Blue areas as boxes grown row by row: each row's runs of blue (the label's white strokes
    // inside a button break a run for a few pixels only) join the box they overlap.
    constexpr int strokeGap = 12;
    constexpr int minimumWidth = 30;
    std::vector<ScreenBox> open;
    std::optional<ScreenBox> found;
    const auto close = [&](const ScreenBox& box) {
        if (box.bottom - box.top >= 15 && onLightGround(box) && (!found || box.top < found->top)) found = box;
    };
    for (int y = 0; y < screen.height(); ++y) {
        const uint8_t* row = screen.data() + static_cast<size_t>(y) * screen.pitch();
        std::vector<std::pair<int, int>> runs;
        for (int x = 0; x < screen.width(); ++x) {
            if (!isPortalBlue(row + 4 * x)) continue;
            if (!runs.empty() && x - runs.back().second <= strokeGap) {
                runs.back().second = x;
            } else {
                runs.push_back({x, x});
            }
        }
        std::vector<ScreenBox> next;
        for (const auto& [first, last] : runs) {
            if (last - first + 1 < minimumWidth) continue;
            ScreenBox grown{first, y, last, y};
            for (const auto& box : open) {
                if (box.right < first || box.left > last) continue;
                grown = {std::min(grown.left, box.left), std::min(grown.top, box.top),
                         std::max(grown.right, box.right), y};
            }
            next.push_back(grown);
        }
        for (const auto& box : open) {
            const bool continued = std::any_of(next.begin(), next.end(), [&](const ScreenBox& grown) {
                return grown.top <= box.top && grown.left <= box.left && grown.right >= box.right;
            });
            if (!continued) close(box);
        }
        open = std::move(next);
    }
    for (const auto& box : open) close(box);
    return found;
}

bool answerRemoteDesktopDialog(GnomeDesk& desk, bool allowInteraction, std::string& failure,
                               double timeoutSeconds) {
    std::optional<ScreenBox> share;
    if (!desk.waitForScreen(
            [&](const PixelBuffer& screen) { return (share = findShareButton(screen)).has_value(); },
            timeoutSeconds)) {
        failure = "the portal's dialog did not show" + blindnessText(desk);
        return false;
    }
    if (allowInteraction) {
        bool on = false;
        for (int attempt = 0; attempt < 3 && !on; ++attempt) {
            desk.click(share->centerX() + switchOffsetX, share->centerY() + switchOffsetY);
            on = desk.waitForScreen([&](const PixelBuffer& screen) { return isSwitchOn(screen, *share); },
                                    answerSeconds) != nullptr;
        }
        if (!on) {
            failure = "the dialog's remote interaction switch did not turn on" + blindnessText(desk);
            return false;
        }
    }
    return clickUntilGone(desk, share->centerX(), share->centerY(), "Share", failure);
}

}  // namespace kavro::test
