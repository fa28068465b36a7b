#include "video_receive/VideoViewportGeometry.h"

#include <algorithm>
#include <cmath>

namespace kavro {

namespace {

bool positive(Size size) {
    return size.width > 0 && size.height > 0;
}
bool allPositive(Size source, Size drawable) {
    return positive(source) && positive(drawable);
}

double clampUnit(double value) {
    if (std::isnan(value)) return 0;
    return std::clamp(value, 0.0, 1.0);
}

}  // namespace

VideoPlacement placementOf(VideoRenderMode mode) {
    switch (mode) {
        case VideoRenderMode::originalSize:
            return VideoPlacement::pixelForPixel;
        case VideoRenderMode::aspectCropFill:
            return VideoPlacement::aspectCrop;
        default:
            return VideoPlacement::stretch;
    }
}

std::optional<AspectCropPlan> aspectCropPlan(Size source, Size drawable) {
    if (!allPositive(source, drawable)) return std::nullopt;
    const double DW = std::max(std::floor(drawable.width), 1.0);
    const double DH = std::max(std::floor(drawable.height), 1.0);
    const double aspect = DW / DH;
    double vw, vh, x, y;
    if (source.width / source.height > aspect) {
        vw = std::max(std::floor(aspect * source.height), 1.0);
        vh = source.height;
        x = std::floor((source.width - vw) * 0.5);
        y = 0;
    } else {
        vh = std::max(std::floor(source.width / aspect), 1.0);
        vw = source.width;
        x = 0;
        y = std::floor((source.height - vh) * 0.5);
    }
    return AspectCropPlan{{x, y, vw, vh}, {0, 0, DW, DH}, DW / vw, DH / vh};
}

std::optional<VideoScalePlan> makeScalePlan(VideoRenderMode mode, Size source, Size drawable,
                                            Size logicalSurfaceSize, double backingScaleFactor) {
    VideoScalePlan plan;
    plan.mode = mode;
    plan.logicalSurfaceSize = logicalSurfaceSize;
    plan.backingScaleFactor = backingScaleFactor;
    switch (placementOf(mode)) {
        case VideoPlacement::pixelForPixel: {
            if (!allPositive(source, drawable)) return std::nullopt;
            const double vw = std::max(std::min(std::floor(source.width), std::floor(drawable.width)), 1.0);
            const double vh = std::max(std::min(std::floor(source.height), std::floor(drawable.height)), 1.0);
            // The top-left part of the picture, centred in the drawable.
            plan.visibleSourceRect = {0, std::max(std::floor(source.height - vh), 0.0), vw, vh};
            plan.destinationRect = {std::floor((drawable.width - vw) * 0.5),
                                    std::floor((drawable.height - vh) * 0.5), vw, vh};
            plan.scaleX = 1;
            plan.scaleY = 1;
            return plan;
        }
        case VideoPlacement::aspectCrop: {
            auto crop = aspectCropPlan(source, drawable);
            if (!crop) return std::nullopt;
            plan.visibleSourceRect = crop->visibleSourceRect;
            plan.destinationRect = crop->destinationRect;
            plan.scaleX = crop->scaleX;
            plan.scaleY = crop->scaleY;
            return plan;
        }
        case VideoPlacement::stretch: {
            if (!allPositive(source, drawable)) return std::nullopt;
            const double DW = std::max(std::floor(drawable.width), 1.0);
            const double DH = std::max(std::floor(drawable.height), 1.0);
            plan.visibleSourceRect = {0, 0, source.width, source.height};
            plan.destinationRect = {0, 0, DW, DH};
            plan.scaleX = DW / source.width;
            plan.scaleY = DH / source.height;
            return plan;
        }
    }
    return std::nullopt;
}

VideoViewportSnapshot viewportOf(const VideoScalePlan& plan, Size source, Size drawable) {
    VideoViewportSnapshot snapshot;
    snapshot.mode = plan.mode;
    snapshot.sourceSize = source;
    snapshot.drawableSize = drawable;
    snapshot.destinationRect = plan.destinationRect;
    snapshot.visibleSourceRect = plan.visibleSourceRect;
    snapshot.backingScaleFactor = plan.backingScaleFactor;
    return snapshot;
}

bool VideoViewportMapping::usable() const {
    return positive(viewBounds.size()) && positive(streamSize) && positive(desktopSize);
}

Point VideoViewportMapping::drawablePoint(const VideoViewportSnapshot& snapshot, Point p) const {
    return {(p.x - viewBounds.minX()) / viewBounds.width * snapshot.drawableSize.width,
            (p.y - viewBounds.minY()) / viewBounds.height * snapshot.drawableSize.height};
}

std::optional<Point> VideoViewportMapping::remotePoint(Point p) const {
    if (!usable()) return std::nullopt;
    if (viewport && viewport->isValid()) {
        if (!viewBounds.contains(p)) return std::nullopt;
        Point q = drawablePoint(*viewport, p);
        if (!viewport->destinationRect.contains(q)) return std::nullopt;
        return pictureRemotePoint(*viewport, q);
    }
    if (!viewBounds.contains(p)) return std::nullopt;
    return proportionalRemotePoint(p);
}

std::optional<Point> VideoViewportMapping::clampedRemotePoint(Point p) const {
    if (!usable() || !viewBounds.contains(p)) return std::nullopt;
    if (viewport && viewport->isValid()) {
        const Rect& destination = viewport->destinationRect;
        Point q = drawablePoint(*viewport, p);
        q.x = std::min(std::max(q.x, destination.minX()), destination.maxX() - 0.001);
        q.y = std::min(std::max(q.y, destination.minY()), destination.maxY() - 0.001);
        return pictureRemotePoint(*viewport, q);
    }
    return proportionalRemotePoint(p);
}

Point VideoViewportMapping::pictureRemotePoint(const VideoViewportSnapshot& s, Point q) const {
    const Rect& destination = s.destinationRect;
    const Rect& visible = s.visibleSourceRect;
    const double nx = clampUnit((q.x - destination.minX()) / destination.width);
    const double ny = clampUnit((q.y - destination.minY()) / destination.height);
    // Pixels are areas: a drawable point lies on the source pixel whose area holds it, and that
    // pixel's share of the picture is its share of the desktop. (Mapping the picture's edges onto
    // the outer pixels' centres instead would put the pointer one pixel beside the pixel under it,
    // over half of a picture shown pixel for pixel.)
    const double u = clampUnit((visible.minX() + visible.width * nx) / s.sourceSize.width);
    const double v = clampUnit((visible.minY() + visible.height * ny) / s.sourceSize.height);
    const double columns = std::max(desktopSize.width, 1.0);
    const double rows = std::max(desktopSize.height, 1.0);
    // Counted from the bottom like the drawable, then turned top-down.
    const double fromBottom = std::min(std::floor(rows * v), rows - 1);
    return {std::min(std::floor(columns * u), columns - 1), rows - 1 - fromBottom};
}

Point VideoViewportMapping::proportionalRemotePoint(Point p) const {
    const double nx = std::max((p.x - viewBounds.minX()) / viewBounds.width, 0.0);
    const double ny = std::max((p.y - viewBounds.minY()) / viewBounds.height, 0.0);
    return {std::floor(std::max(desktopSize.width - 1, 0.0) * std::min(nx, 1.0)),
            std::floor(std::max(desktopSize.height - 1, 0.0) * (1 - std::min(ny, 1.0)))};
}

}  // namespace kavro
