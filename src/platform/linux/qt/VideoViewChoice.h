// Which video view the main window gets. With a software GL renderer (llvmpipe,
// softpipe, swrast) or no usable OpenGL 3.3 context, the raster view: the GL
// view's full-screen float passes cost tens of milliseconds a frame there, and
// a QOpenGLWidget makes Qt compose the whole window through GL. The
// environment's KAVRO_VIDEO_VIEW ("gl" or "raster") overrides the choice.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace kavro::platform {

enum class VideoViewKind { gl, raster };

bool isSoftwareGLRenderer(std::string_view renderer);
// glRenderer: GL_RENDERER of a 3.3 context, none without one; an override other than "gl" or "raster" counts
// as none.
VideoViewKind chooseVideoViewKind(const std::optional<std::string>& glRenderer, const char* override);

// GL_RENDERER of an offscreen OpenGL 3.3 core context, read once per process;
// none when no such context can be made. Needs the QGuiApplication; UI thread.
const std::optional<std::string>& glRendererName();

struct VideoViewChoice {
    VideoViewKind kind = VideoViewKind::gl;
    std::optional<std::string> glRenderer;  // none when not read (overridden) or no 3.3 context
    bool overridden = false;
};
// The override as the environment has it now, else the renderer. UI thread.
VideoViewChoice videoViewChoice();

}  // namespace kavro::platform
