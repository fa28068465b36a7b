#include "platform/linux/qt/VideoViewChoice.h"

#include <QOffscreenSurface>
#include <QOpenGLContext>
#include <QOpenGLFunctions>
#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <cstring>

namespace kavro::platform {

namespace {

std::optional<VideoViewKind> parseOverride(const char* text) {
    if (!text) return std::nullopt;
    if (std::strcmp(text, "gl") == 0) return VideoViewKind::gl;
    if (std::strcmp(text, "raster") == 0) return VideoViewKind::raster;
    return std::nullopt;
}

std::optional<std::string> readGLRenderer() {
    QSurfaceFormat format;
    format.setRenderableType(QSurfaceFormat::OpenGL);
    format.setVersion(3, 3);
    format.setProfile(QSurfaceFormat::CoreProfile);
    QOpenGLContext context;
    context.setFormat(format);
    if (!context.create()) return std::nullopt;
    if (context.format().version() < qMakePair(3, 3)) return std::nullopt;
    QOffscreenSurface surface;
    surface.setFormat(context.format());
    surface.create();
    if (!surface.isValid() || !context.makeCurrent(&surface)) return std::nullopt;
    const auto* name = reinterpret_cast<const char*>(context.functions()->glGetString(GL_RENDERER));
    std::optional<std::string> renderer;
    if (name) renderer = std::string(name);
    context.doneCurrent();
    return renderer;
}

}  // namespace

bool isSoftwareGLRenderer(std::string_view renderer) {
    std::string lower(renderer);
    std::transform(lower.begin(), lower.end(), lower.begin(),
                   [](unsigned char c) { return std::tolower(c); });
    for (const char* name : {"llvmpipe", "softpipe", "swrast"}) {
        if (lower.find(name) != std::string::npos) return true;
    }
    return false;
}

VideoViewKind chooseVideoViewKind(const std::optional<std::string>& glRenderer, const char* override) {
    if (auto forced = parseOverride(override)) return *forced;
    if (!glRenderer || isSoftwareGLRenderer(*glRenderer)) return VideoViewKind::raster;
    return VideoViewKind::gl;
}

const std::optional<std::string>& glRendererName() {
    static const std::optional<std::string> renderer = readGLRenderer();
    return renderer;
}

VideoViewChoice videoViewChoice() {
    VideoViewChoice choice;
    const char* override = std::getenv("KAVRO_VIDEO_VIEW");
    choice.overridden = parseOverride(override).has_value();
    if (!choice.overridden) choice.glRenderer = glRendererName();
    choice.kind = chooseVideoViewKind(choice.glRenderer, override);
    return choice;
}

}  // namespace kavro::platform
