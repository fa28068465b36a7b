// Kept apart from the Qt sources: Xlib's macros (Status, None, …) break Qt's headers.
#include "ui/DesktopDisplay.h"

#include <sys/socket.h>
#include <sys/un.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "base/EnvironmentChoice.h"
#include "base/UniqueFd.h"
#include "platform/linux/x11/X11Connection.h"

namespace kavro {

namespace {

const std::string advice =
    "; start it in a desktop session or under Xvfb, or set KAVRO_HEADLESS=1 to run without a window";

// The compositor's socket: an absolute path, or a name in XDG_RUNTIME_DIR.
std::optional<std::string> waylandSocketFailure(const std::string& display) {
    std::string path = display;
    if (path.front() != '/') {
        const std::string runtime = environmentText(std::getenv("XDG_RUNTIME_DIR"));
        if (runtime.empty()) return "XDG_RUNTIME_DIR is not set";
        path = runtime + "/" + display;
    }
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    if (path.size() >= sizeof(address.sun_path)) return "its path is too long";
    std::memcpy(address.sun_path, path.c_str(), path.size());
    const UniqueFd socket(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!socket.valid()) return std::string(std::strerror(errno));
    if (::connect(socket.get(), reinterpret_cast<const sockaddr*>(&address), sizeof(address)) != 0) {
        return path + ": " + std::strerror(errno);
    }
    return std::nullopt;
}

}  // namespace

std::string WindowSystemChoice::description() const {
    const char* name = !system ? "none" : *system == WindowSystem::wayland ? "wayland" : "x11";
    return std::string("window=") + name + " reason=" + reason;
}

const char* WindowSystemChoice::qtPlatform() const {
    return system == WindowSystem::wayland ? "wayland" : "xcb";
}

WindowSystemChoice chooseWindowSystem(const char* override, const char* waylandDisplay,
                                      const char* x11Display) {
    const std::string wayland = environmentText(waylandDisplay);
    const std::string x11 = environmentText(x11Display);
    auto choice = chooseFromEnvironment<std::optional<WindowSystem>>(
        "KAVRO_WINDOW", override, {{"x11", WindowSystem::x11}, {"wayland", WindowSystem::wayland}},
        {{!wayland.empty(), {WindowSystem::wayland, "WAYLAND_DISPLAY=" + wayland}},
         {!x11.empty(), {WindowSystem::x11, "DISPLAY=" + x11 + " no-WAYLAND_DISPLAY"}}},
        {std::nullopt, "no-WAYLAND_DISPLAY no-DISPLAY"});
    return {choice.value, std::move(choice.reason)};
}

WindowSystemChoice currentWindowSystemChoice() {
    return chooseWindowSystem(std::getenv("KAVRO_WINDOW"), std::getenv("WAYLAND_DISPLAY"),
                              std::getenv("DISPLAY"));
}

std::optional<std::string> desktopWindowUnavailableReason() {
    const WindowSystemChoice choice = currentWindowSystemChoice();
    if (!choice.system) return "kavro: no display (neither WAYLAND_DISPLAY nor DISPLAY is set)" + advice;
    if (*choice.system == WindowSystem::wayland) {
        const std::string display = environmentText(std::getenv("WAYLAND_DISPLAY"));
        if (display.empty()) return "kavro: no Wayland display (WAYLAND_DISPLAY is not set)" + advice;
        if (auto failure = waylandSocketFailure(display)) {
            return "kavro: cannot reach Wayland display " + display + " (" + *failure + ")" + advice;
        }
        return std::nullopt;
    }
    const std::string display = environmentText(std::getenv("DISPLAY"));
    if (display.empty()) return "kavro: no X display (DISPLAY is not set)" + advice;
    std::string error;
    if (!platform::X11Connection::open(error)) return "kavro: cannot open X display " + display + advice;
    return std::nullopt;
}

}  // namespace kavro
