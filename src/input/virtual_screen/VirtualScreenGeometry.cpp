#include "input/virtual_screen/VirtualScreenGeometry.h"

#include <algorithm>
#include <cmath>
#include <cstdint>

namespace kavro {

namespace {

constexpr double neighbourTolerance = 3;

double clamp01(double value) {
    return std::clamp(value, 0.0, 1.0);
}

std::string whole(double value) {
    return std::to_string(static_cast<int64_t>(value));
}

}  // namespace

std::optional<Point> remoteEntryPoint(const VirtualScreenEntryGeometry& geometry) {
    const double w = geometry.remoteDesktopSize.width;
    const double h = geometry.remoteDesktopSize.height;
    const Rect& frame = geometry.localScreenFrame;
    if (geometry.direction == VirtualScreenState::disabled || !(frame.width > 0) || !(frame.height > 0) ||
        !(w > 1) || !(h > 1)) {
        return std::nullopt;
    }
    const double nx = clamp01((geometry.localPoint.x - frame.minX()) / frame.width);
    // Both y axes run downwards: the relative place along a side edge carries over as it is.
    const double ny = clamp01((geometry.localPoint.y - frame.minY()) / frame.height);
    switch (geometry.direction) {
        case VirtualScreenState::left:
            return Point{std::max(w - 2, 1.0), ny * (h - 1)};
        case VirtualScreenState::right:
            return Point{std::min(1.0, w - 1), ny * (h - 1)};
        case VirtualScreenState::up:
            return Point{nx * (w - 1), std::max(h - 2, 1.0)};
        case VirtualScreenState::down:
            return Point{nx * (w - 1), std::min(1.0, h - 1)};
        case VirtualScreenState::disabled:
            break;
    }
    return std::nullopt;
}

Point mapReturnPoint(const VirtualScreenEntryGeometry& geometry, Point remotePoint, double inset) {
    const Rect& frame = geometry.localScreenFrame;
    const double w = geometry.remoteDesktopSize.width;
    const double h = geometry.remoteDesktopSize.height;
    const double nx = clamp01(remotePoint.x / std::max(w - 1, 1.0));
    const double ny = clamp01(remotePoint.y / std::max(h - 1, 1.0));
    Point point{frame.minX() + nx * frame.width, frame.minY() + ny * frame.height};
    const double clampedInset =
        std::min(std::max(inset, 8.0), std::max(0.25 * std::min(frame.width, frame.height), 8.0));
    switch (geometry.direction) {
        case VirtualScreenState::left:
            point.x = frame.minX() + clampedInset;
            break;
        case VirtualScreenState::right:
            point.x = frame.maxX() - clampedInset;
            break;
        case VirtualScreenState::up:
            point.y = frame.minY() + clampedInset;
            break;
        case VirtualScreenState::down:
            point.y = frame.maxY() - clampedInset;
            break;
        case VirtualScreenState::disabled:
            return geometry.localPoint;
    }
    return point;
}

bool isReturnArmed(VirtualScreenState direction, Point remotePoint, Size remoteSize, double distance) {
    const double d = std::max(distance, 1.0);
    switch (direction) {
        case VirtualScreenState::left:
            return remotePoint.x <= std::max(remoteSize.width - 1, 0.0) - d;
        case VirtualScreenState::right:
            return remotePoint.x >= d;
        case VirtualScreenState::up:
            return remotePoint.y <= std::max(remoteSize.height - 1, 0.0) - d;
        case VirtualScreenState::down:
            return remotePoint.y >= d;
        case VirtualScreenState::disabled:
            break;
    }
    return false;
}

double returnEdgePressureIncrement(VirtualScreenState direction, Point remotePoint, Point delta,
                                   Size remoteSize) {
    switch (direction) {
        case VirtualScreenState::left:
            if (delta.x > 0 && remotePoint.x >= std::max(remoteSize.width - 1, 0.0))
                return std::fabs(delta.x);
            break;
        case VirtualScreenState::right:
            if (delta.x < 0 && remotePoint.x <= 0) return std::fabs(delta.x);
            break;
        case VirtualScreenState::up:
            if (delta.y > 0 && remotePoint.y >= std::max(remoteSize.height - 1, 0.0))
                return std::fabs(delta.y);
            break;
        case VirtualScreenState::down:
            if (delta.y < 0 && remotePoint.y <= 0) return std::fabs(delta.y);
            break;
        case VirtualScreenState::disabled:
            break;
    }
    return 0;
}

double motionScaleFactor(Size remoteSize, Rect localFrame) {
    const double ratio = (std::max(remoteSize.width, 1.0) / std::max(localFrame.width, 1.0)) *
                         (std::max(remoteSize.height, 1.0) / std::max(localFrame.height, 1.0));
    return std::clamp(std::sqrt(ratio), 1.75, 6.0);
}

bool movesTowardsLocal(VirtualScreenState direction, Point delta) {
    switch (direction) {
        case VirtualScreenState::left:
            return delta.x > 0;
        case VirtualScreenState::right:
            return delta.x < 0;
        case VirtualScreenState::up:
            return delta.y > 0;
        case VirtualScreenState::down:
            return delta.y < 0;
        case VirtualScreenState::disabled:
            break;
    }
    return false;
}

const VirtualScreenLocalScreen* screenContaining(const std::vector<VirtualScreenLocalScreen>& screens,
                                                 Point point) {
    for (const auto& screen : screens) {
        if (screen.frame.contains(point)) return &screen;
    }
    return screens.empty() ? nullptr : &screens.front();
}

bool isAtEntryEdge(VirtualScreenState direction, const Rect& frame, Point point, double band) {
    switch (direction) {
        case VirtualScreenState::left:
            return point.x <= frame.minX() + band;
        case VirtualScreenState::right:
            return point.x >= frame.maxX() - band;
        case VirtualScreenState::up:
            return point.y <= frame.minY() + band;
        case VirtualScreenState::down:
            return point.y >= frame.maxY() - band;
        case VirtualScreenState::disabled:
            break;
    }
    return false;
}

bool hasNeighbourScreen(VirtualScreenState direction, const Rect& frame,
                        const std::vector<VirtualScreenLocalScreen>& screens, Point point) {
    for (const auto& screen : screens) {
        const Rect& other = screen.frame;
        if (other == frame) continue;
        const bool spansY = other.minY() <= point.y && point.y <= other.maxY();
        const bool spansX = other.minX() <= point.x && point.x <= other.maxX();
        switch (direction) {
            case VirtualScreenState::left:
                if (std::fabs(other.maxX() - frame.minX()) <= neighbourTolerance && spansY) return true;
                break;
            case VirtualScreenState::right:
                if (std::fabs(other.minX() - frame.maxX()) <= neighbourTolerance && spansY) return true;
                break;
            case VirtualScreenState::up:
                if (std::fabs(other.maxY() - frame.minY()) <= neighbourTolerance && spansX) return true;
                break;
            case VirtualScreenState::down:
                if (std::fabs(other.minY() - frame.maxY()) <= neighbourTolerance && spansX) return true;
                break;
            case VirtualScreenState::disabled:
                break;
        }
    }
    return false;
}

std::string sideCharacter(VirtualScreenState side) {
    switch (side) {
        case VirtualScreenState::left:
            return "左";
        case VirtualScreenState::right:
            return "右";
        case VirtualScreenState::up:
            return "上";
        case VirtualScreenState::down:
            return "下";
        case VirtualScreenState::disabled:
            break;
    }
    return "";
}

std::string rectText(const Rect& rect) {
    return "{{" + whole(rect.x) + ", " + whole(rect.y) + "}, {" + whole(rect.width) + ", " +
           whole(rect.height) + "}}";
}

}  // namespace kavro
