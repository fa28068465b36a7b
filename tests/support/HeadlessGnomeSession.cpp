#include "support/HeadlessGnomeSession.h"

#include <dirent.h>
#include <fcntl.h>
#include <glob.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <regex>
#include <sstream>
#include <thread>

#include "base/ProcessRunner.h"
#include "platform/linux/freedesktop/SdBusThread.h"
#include "support/TestChildProcess.h"

namespace kavro::test {

namespace {

using Clock = std::chrono::steady_clock;

bool socketAccepts(const std::string& path) {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
    const bool connected = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    ::close(fd);
    return connected;
}

std::string readWhole(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

// The X11 socket folder must be writable by all (with the sticky bit) before mutter lets XWayland use it.
bool prepareX11SocketFolder(std::string& failure) {
    const char* folder = "/tmp/.X11-unix";
    struct stat info {};
    if (::lstat(folder, &info) != 0) {
        if (::mkdir(folder, 01777) != 0 && errno != EEXIST) {
            failure = std::string("cannot create /tmp/.X11-unix: ") + std::strerror(errno);
            return false;
        }
        ::chmod(folder, 01777);
        return true;
    }
    if (!S_ISDIR(info.st_mode) || info.st_uid != 0) {
        failure = "/tmp/.X11-unix is not a folder of root's";
        return false;
    }
    if ((info.st_mode & 01777) != 01777 && ::chmod(folder, 01777) != 0) {
        failure = std::string("cannot give /tmp/.X11-unix its usual mode: ") + std::strerror(errno);
        return false;
    }
    return true;
}

class Bus {
  public:
    explicit Bus(const std::string& address) {
        platform::SdBusThread::Options options;
        options.kind = platform::SdBusThread::BusKind::user;
        options.address = address;
        platform::openSdBus(options, bus_);
    }
    bool isOpen() const { return bus_ != nullptr; }
    bool hasOwner(const char* name) {
        int owned = 0;
        sd_bus_error error = SD_BUS_ERROR_NULL;
        const platform::SdBusErrorRelease release(&error);
        sd_bus_message* reply = nullptr;
        const int result =
            sd_bus_call_method(bus_.get(), "org.freedesktop.DBus", "/org/freedesktop/DBus",
                               "org.freedesktop.DBus", "NameHasOwner", &error, &reply, "s", name);
        const platform::SdBusMessageHandle owned_reply(reply);
        return result >= 0 && sd_bus_message_read(reply, "b", &owned) >= 0 && owned;
    }
    // The process owning `name`; -1 when nobody owns it (asking never starts a service for the name).
    pid_t ownerProcess(const char* name) {
        uint32_t pid = 0;
        sd_bus_error error = SD_BUS_ERROR_NULL;
        const platform::SdBusErrorRelease release(&error);
        sd_bus_message* reply = nullptr;
        const int result = sd_bus_call_method(bus_.get(), "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                              "org.freedesktop.DBus", "GetConnectionUnixProcessID", &error,
                                              &reply, "s", name);
        const platform::SdBusMessageHandle owned_reply(reply);
        if (result < 0 || sd_bus_message_read(reply, "u", &pid) < 0 || pid == 0) return -1;
        return static_cast<pid_t>(pid);
    }
    bool hasProperty(const char* service, const char* path, const char* interface, const char* property) {
        uint32_t value = 0;
        sd_bus_error error = SD_BUS_ERROR_NULL;
        const platform::SdBusErrorRelease release(&error);
        return sd_bus_get_property_trivial(bus_.get(), service, path, interface, property, &error, 'u',
                                           &value) >= 0;
    }
    bool updateActivationEnvironment(const std::map<std::string, std::string>& variables) {
        sd_bus_message* created = nullptr;
        int result = sd_bus_message_new_method_call(bus_.get(), &created, "org.freedesktop.DBus",
                                                    "/org/freedesktop/DBus", "org.freedesktop.DBus",
                                                    "UpdateActivationEnvironment");
        const platform::SdBusMessageHandle call(created);
        if (result >= 0) result = sd_bus_message_open_container(call.get(), 'a', "{ss}");
        for (const auto& [name, value] : variables) {
            if (result >= 0) result = sd_bus_message_append(call.get(), "{ss}", name.c_str(), value.c_str());
        }
        if (result >= 0) result = sd_bus_message_close_container(call.get());
        sd_bus_error error = SD_BUS_ERROR_NULL;
        const platform::SdBusErrorRelease release(&error);
        sd_bus_message* reply = nullptr;
        if (result >= 0) result = sd_bus_call(bus_.get(), call.get(), 5'000'000, &error, &reply);
        const platform::SdBusMessageHandle ownedReply(reply);
        return result >= 0;
    }

    // The virtual monitor (the only one, in mutter's physical layout) at a whole scale, for this
    // session only.
    bool scaleMonitor(int width, int height, int scale, std::string& failure) {
        sd_bus_error error = SD_BUS_ERROR_NULL;
        const platform::SdBusErrorRelease release(&error);
        sd_bus_message* state = nullptr;
        int result = sd_bus_call_method(bus_.get(), displayConfig, displayConfigPath, displayConfig,
                                        "GetCurrentState", &error, &state, "");
        const platform::SdBusMessageHandle ownedState(state);
        uint32_t serial = 0;
        if (result >= 0) result = sd_bus_message_read(state, "u", &serial);
        const std::string mode = std::to_string(width) + "x" + std::to_string(height) + "@60.000";
        sd_bus_message* reply = nullptr;
        // Temporary (1): nothing written to the session's monitors.xml.
        if (result >= 0)
            result =
                sd_bus_call_method(bus_.get(), displayConfig, displayConfigPath, displayConfig,
                                   "ApplyMonitorsConfig", &error, &reply, "uua(iiduba(ssa{sv}))a{sv}", serial,
                                   1u, 1, 0, 0, double(scale), 0u, 1, 1, "Meta-0", mode.c_str(), 0, 0);
        const platform::SdBusMessageHandle ownedReply(reply);
        if (result < 0)
            failure = "the monitor did not take scale " + std::to_string(scale) + ": " +
                      (error.message ? error.message : std::strerror(-result));
        return result >= 0;
    }

  private:
    static constexpr const char* displayConfig = "org.gnome.Mutter.DisplayConfig";
    static constexpr const char* displayConfigPath = "/org/gnome/Mutter/DisplayConfig";
    platform::SdBusHandle bus_;
};

}  // namespace

HeadlessGnomeSession::HeadlessGnomeSession(Options options) : options_(options) {
    runtimeDirectory_ = folder_.file("run");
    home_ = folder_.file("home");
    busAddress_ = "unix:path=" + folder_.file("bus");
    std::string failure;
    if (start(failure)) {
        running_ = true;
        return;
    }
    failure_ = failure;
    endAll();
    if (!missingProgram_) failure_ += "\n--- session log ---\n" + log();
}

HeadlessGnomeSession::~HeadlessGnomeSession() {
    environment_.clear();
    endAll();
    if (logFd_ >= 0) ::close(logFd_);
}

std::string HeadlessGnomeSession::log() const {
    return readWhole(folder_.file("session.log"));
}

std::string HeadlessGnomeSession::pulseServer() const {
    return options_.pulse ? "unix:" + runtimeDirectory_ + "/pulse/native" : std::string();
}

std::vector<std::string> HeadlessGnomeSession::baseEnvironment() const {
    return {
        "HOME=" + home_,
        "XDG_RUNTIME_DIR=" + runtimeDirectory_,
        "XDG_CONFIG_HOME=" + home_ + "/.config",
        "XDG_DATA_HOME=" + home_ + "/.local/share",
        "XDG_STATE_HOME=" + home_ + "/.local/state",
        "XDG_CACHE_HOME=" + home_ + "/.cache",
        "XDG_SESSION_TYPE=wayland",
        "XDG_CURRENT_DESKTOP=GNOME",
        "DBUS_SESSION_BUS_ADDRESS=" + busAddress_,
        "PATH=/usr/bin:/bin:/usr/sbin:/sbin",
        "LANG=C.UTF-8",
        // No accessibility bus: it would start a daemon of its own outside the session's folder.
        "NO_AT_BRIDGE=1",
        "GTK_A11Y=none",
        "GSETTINGS_BACKEND=memory",
    };
}

std::vector<std::string> HeadlessGnomeSession::environment() const {
    std::vector<std::string> entries = {
        "DBUS_SESSION_BUS_ADDRESS=" + busAddress_,
        "XDG_RUNTIME_DIR=" + runtimeDirectory_,
        "WAYLAND_DISPLAY=" + waylandDisplay(),
        "XDG_SESSION_TYPE=wayland",
        "XDG_CURRENT_DESKTOP=GNOME",
    };
    if (!x11Display_.empty()) {
        entries.push_back("DISPLAY=" + x11Display_);
        entries.push_back("XAUTHORITY=" + x11Authority_);
    }
    if (options_.pulse) entries.push_back("PULSE_SERVER=" + pulseServer());
    return entries;
}

void HeadlessGnomeSession::useInThisProcess() {
    for (const auto& entry : environment()) {
        const size_t equals = entry.find('=');
        environment_.push_back(
            std::make_unique<ScopedEnvironment>(entry.substr(0, equals), entry.substr(equals + 1).c_str()));
    }
    if (x11Display_.empty()) environment_.push_back(std::make_unique<ScopedEnvironment>("DISPLAY", nullptr));
}

pid_t HeadlessGnomeSession::spawn(const std::vector<std::string>& arguments,
                                  const std::vector<std::string>& extraEnvironment,
                                  const std::string& cgroupFile) {
    std::vector<std::string> environment = baseEnvironment();
    environment.insert(environment.end(), extraEnvironment.begin(), extraEnvironment.end());
    std::vector<std::string> argumentCopy = arguments;
    std::vector<char*> argv;
    for (auto& argument : argumentCopy) argv.push_back(argument.data());
    argv.push_back(nullptr);
    std::vector<char*> envp;
    for (auto& entry : environment) envp.push_back(entry.data());
    envp.push_back(nullptr);
    const int devNull = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    const pid_t parent = ::getpid();
    const pid_t group = group_;
    const int logFd = logFd_;
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::prctl(PR_SET_PDEATHSIG, SIGTERM);
        if (::getppid() != parent) _exit(127);
        // One process group for the whole desktop: the first process starts it.
        ::setpgid(0, group > 0 ? group : 0);
        if (devNull >= 0) ::dup2(devNull, 0);
        if (logFd >= 0) {
            ::dup2(logFd, 1);
            ::dup2(logFd, 2);
        }
        // In a mount namespace of its own, over this process's entry (the pid stays across exec).
        if (!cgroupFile.empty() &&
            (::unshare(CLONE_NEWNS) != 0 ||
             ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
             ::mount(cgroupFile.c_str(), "/proc/self/cgroup", nullptr, MS_BIND, nullptr) != 0)) {
            _exit(126);
        }
        ::execve(argv[0], argv.data(), envp.data());
        _exit(127);
    }
    if (devNull >= 0) ::close(devNull);
    if (pid > 0) {
        if (group_ <= 0) group_ = pid;
        ::setpgid(pid, group_);
        children_.push_back(pid);
    }
    return pid;
}

bool HeadlessGnomeSession::start(std::string& failure) {
    struct Program {
        std::string path;
        const char* package;
    };
    const std::string portal = "/usr/libexec/xdg-desktop-portal";
    const std::string gnomePortal = "/usr/libexec/xdg-desktop-portal-gnome";
    std::vector<Program> programs = {
        {executableInPath("dbus-daemon"), "dbus-daemon"},
        {executableInPath("mutter"), "mutter"},
        {executableInPath("pipewire"), "pipewire-bin"},
        {executableInPath("wireplumber"), "wireplumber"},
        {portal, "xdg-desktop-portal"},
        {gnomePortal, "xdg-desktop-portal-gnome"},
    };
    if (options_.x11) programs.push_back({executableInPath("Xwayland"), "xwayland"});
    if (options_.pulse) programs.push_back({executableInPath("pipewire-pulse"), "pipewire-pulse"});
    for (const auto& program : programs) {
        if (program.path.empty() || ::access(program.path.c_str(), X_OK) != 0) {
            missingProgram_ = true;
            failure = std::string("not installed (package ") + program.package + ")";
            return false;
        }
    }
    const std::string& dbus = programs[0].path;
    const std::string& mutter = programs[1].path;
    ::mkdir(runtimeDirectory_.c_str(), 0700);
    ::mkdir(home_.c_str(), 0700);
    logFd_ = ::open(folder_.file("session.log").c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    if (options_.x11 && !prepareX11SocketFolder(failure)) return false;

    const auto deadline = Clock::now() + std::chrono::duration<double>(options_.startTimeoutSeconds);
    const auto waitFor = [&](const std::string& what, const std::function<bool()>& ready) {
        while (!ready()) {
            for (pid_t child : children_) {
                int status = 0;
                if (::waitpid(child, &status, WNOHANG) == child) {
                    failure = "a process of the desktop ended while waiting for " + what;
                    return false;
                }
            }
            if (Clock::now() > deadline) {
                failure = "gave up waiting for " + what;
                return false;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(25));
        }
        return true;
    };

    if (spawn({dbus, "--session", "--nofork", "--nopidfile", "--address=" + busAddress_}, {}) < 0) {
        failure = "cannot start dbus-daemon";
        return false;
    }
    if (!waitFor("the session bus", [&] { return socketAccepts(folder_.file("bus")); })) return false;
    Bus bus(busAddress_);
    if (!bus.isOpen()) {
        failure = "cannot connect to the session bus";
        return false;
    }

    std::vector<std::string> mutterArguments = {
        mutter,
        "--headless",
        "--virtual-monitor",
        std::to_string(options_.width) + "x" + std::to_string(options_.height),
        "--wayland",
        "--wayland-display",
        waylandDisplay()};
    if (!options_.x11) mutterArguments.push_back("--no-x11");
    std::string cgroupFile;
    if (options_.x11 && options_.x11OnDemand) {
        // The systemd user unit GNOME runs its shell in: mutter then starts XWayland on demand.
        const std::string uid = std::to_string(::getuid());
        const std::string unit = "/user.slice/user-" + uid + ".slice/user@" + uid +
                                 ".service/session.slice/org.gnome.Shell@wayland.service";
        cgroupFile = folder_.file("mutter.cgroup");
        std::ofstream(cgroupFile) << "0::" << unit << "\n1:name=systemd:" << unit << "\n";
    }
    spawn(mutterArguments, {}, cgroupFile);
    if (!waitFor("mutter", [&] {
            return socketAccepts(runtimeDirectory_ + "/" + waylandDisplay()) &&
                   bus.hasOwner("org.gnome.Mutter.ScreenCast") &&
                   bus.hasOwner("org.gnome.Mutter.RemoteDesktop") &&
                   (options_.scale == 1 || bus.hasOwner("org.gnome.Mutter.DisplayConfig"));
        })) {
        return false;
    }
    if (options_.scale != 1 && !bus.scaleMonitor(options_.width, options_.height, options_.scale, failure))
        return false;
    if (options_.x11) {
        const std::regex publicDisplay("Using public X11 display (:[0-9]+)");
        if (!waitFor("XWayland's display", [&] {
                const std::string text = log();
                std::smatch match;
                if (!std::regex_search(text, match, publicDisplay)) return false;
                x11Display_ = match[1];
                return true;
            })) {
            return false;
        }
        glob_t found{};
        const std::string pattern = runtimeDirectory_ + "/.mutter-Xwaylandauth.*";
        if (::glob(pattern.c_str(), 0, nullptr, &found) == 0 && found.gl_pathc > 0) {
            x11Authority_ = found.gl_pathv[0];
        }
        ::globfree(&found);
    }
    std::map<std::string, std::string> activation = {{"WAYLAND_DISPLAY", waylandDisplay()}};
    if (!x11Display_.empty()) {
        activation["DISPLAY"] = x11Display_;
        activation["XAUTHORITY"] = x11Authority_;
    }
    if (!bus.updateActivationEnvironment(activation)) {
        failure = "the bus did not take the display for the services it starts";
        return false;
    }
    std::vector<std::string> displays = {"WAYLAND_DISPLAY=" + waylandDisplay()};
    if (!x11Display_.empty()) {
        displays.push_back("DISPLAY=" + x11Display_);
        displays.push_back("XAUTHORITY=" + x11Authority_);
    }

    if (!startPipeWire(failure)) return false;
    // The portal looks for its backends when it starts: the GNOME one comes first.
    spawn({gnomePortal}, displays);
    if (!waitFor("the GNOME portal backend",
                 [&] { return bus.hasOwner("org.freedesktop.impl.portal.desktop.gnome"); })) {
        return false;
    }
    portalEnvironment_ = displays;
    spawn({portal}, displays);
    return waitForPortal(failure);
}

bool HeadlessGnomeSession::waitForPortal(std::string& failure) {
    constexpr const char* name = "org.freedesktop.portal.Desktop";
    Bus bus(busAddress_);
    const auto deadline = Clock::now() + std::chrono::duration<double>(options_.startTimeoutSeconds);
    // The name is asked for only once it has an owner: asking earlier makes the bus start a second
    // portal of its own, and whichever wins the name is the one that serves.
    while (!bus.hasOwner(name) ||
           !bus.hasProperty(name, "/org/freedesktop/portal/desktop", "org.freedesktop.portal.RemoteDesktop",
                            "version") ||
           !bus.hasProperty(name, "/org/freedesktop/portal/desktop", "org.freedesktop.portal.ScreenCast",
                            "version")) {
        if (Clock::now() > deadline) {
            failure = "gave up waiting for the desktop portal";
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
    portal_ = bus.ownerProcess(name);
    if (portal_ <= 0) {
        failure = "the desktop portal's process is not known to the bus";
        return false;
    }
    return true;
}

bool HeadlessGnomeSession::restartPortal() {
    constexpr const char* name = "org.freedesktop.portal.Desktop";
    Bus bus(busAddress_);
    // The one serving now, which this session started or its bus did for a client.
    const pid_t serving = bus.ownerProcess(name);
    if (serving > 0) {
        ::kill(serving, SIGTERM);
        if (std::find(children_.begin(), children_.end(), serving) != children_.end()) {
            int status = 0;
            ::waitpid(serving, &status, 0);
            children_.erase(std::remove(children_.begin(), children_.end(), serving), children_.end());
        }
        const auto deadline = Clock::now() + std::chrono::duration<double>(options_.startTimeoutSeconds);
        while (bus.ownerProcess(name) == serving) {
            if (Clock::now() > deadline) {
                failure_ = "the desktop portal did not end";
                return false;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(25));
        }
    }
    portal_ = -1;
    spawn({"/usr/libexec/xdg-desktop-portal"}, portalEnvironment_);
    std::string failure;
    if (!waitForPortal(failure)) {
        failure_ = failure;
        return false;
    }
    return true;
}

bool HeadlessGnomeSession::startPipeWire(std::string& failure) {
    const auto deadline = Clock::now() + std::chrono::duration<double>(options_.startTimeoutSeconds);
    const auto waitForSocket = [&](const std::string& path) {
        while (!socketAccepts(path)) {
            if (Clock::now() > deadline) {
                failure = "gave up waiting for " + path;
                return false;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(25));
        }
        return true;
    };
    pipewire_ = spawn({executableInPath("pipewire")}, {});
    if (!waitForSocket(runtimeDirectory_ + "/pipewire-0")) return false;
    wireplumber_ = spawn({executableInPath("wireplumber")}, {});
    if (options_.pulse) {
        pipewirePulse_ = spawn({executableInPath("pipewire-pulse")}, {});
        if (!waitForSocket(runtimeDirectory_ + "/pulse/native")) return false;
        // A desktop without sound hardware: a null sink takes what is played, its monitor gives it back.
        const std::string pactl = executableInPath("pactl");
        if (pactl.empty()) {
            failure = "pactl is not installed (package pulseaudio-utils)";
            return false;
        }
        ProcessOptions options;
        options.timeoutSeconds = 10;
        const std::string server = "--server=" + pulseServer();
        // Each step is tried again until the deadline: a server just started takes connections before
        // the session manager can choose a default sink ("Not supported").
        const auto untilDone = [&](const std::vector<std::string>& arguments) {
            for (;;) {
                const ProcessResult result = runProcess(arguments, options);
                if (result.succeeded() || Clock::now() > deadline) return result;
                std::this_thread::sleep_for(std::chrono::milliseconds(100));
            }
        };
        const ProcessResult loaded =
            untilDone({pactl, server, "load-module", "module-null-sink", std::string("sink_name=") + sinkName,
                       "rate=48000", "channels=2"});
        const ProcessResult chosen =
            loaded.succeeded() ? untilDone({pactl, server, "set-default-sink", sinkName}) : ProcessResult{};
        if (!loaded.succeeded() || !chosen.succeeded()) {
            failure = "the null sink cannot be made: " + loaded.standardError + chosen.standardError;
            return false;
        }
    }
    return true;
}

bool HeadlessGnomeSession::restartPipeWire() {
    for (pid_t* pid : {&pipewirePulse_, &wireplumber_, &pipewire_}) {
        if (*pid <= 0) continue;
        ::kill(*pid, SIGTERM);
        int status = 0;
        ::waitpid(*pid, &status, 0);
        children_.erase(std::remove(children_.begin(), children_.end(), *pid), children_.end());
        *pid = -1;
    }
    ::unlink((runtimeDirectory_ + "/pipewire-0").c_str());
    std::string failure;
    if (!startPipeWire(failure)) {
        failure_ = failure;
        return false;
    }
    return true;
}

std::vector<pid_t> HeadlessGnomeSession::sessionProcesses() const {
    std::vector<pid_t> found;
    const std::string marker = "XDG_RUNTIME_DIR=" + runtimeDirectory_;
    DIR* proc = ::opendir("/proc");
    if (!proc) return found;
    while (dirent* entry = ::readdir(proc)) {
        char* end = nullptr;
        const long pid = std::strtol(entry->d_name, &end, 10);
        if (pid <= 0 || *end != '\0' || pid == ::getpid()) continue;
        const std::string environment = readWhole("/proc/" + std::string(entry->d_name) + "/environ");
        size_t at = 0;
        while ((at = environment.find(marker, at)) != std::string::npos) {
            const bool whole =
                (at == 0 || environment[at - 1] == '\0') &&
                (at + marker.size() == environment.size() || environment[at + marker.size()] == '\0');
            if (whole) {
                found.push_back(static_cast<pid_t>(pid));
                break;
            }
            at += marker.size();
        }
    }
    ::closedir(proc);
    return found;
}

pid_t HeadlessGnomeSession::xwaylandProcess() const {
    for (pid_t pid : sessionProcesses()) {
        std::string name = readWhole("/proc/" + std::to_string(pid) + "/comm");
        if (!name.empty() && name.back() == '\n') name.pop_back();
        if (name == "Xwayland") return pid;
    }
    return -1;
}

bool HeadlessGnomeSession::killXWayland() {
    const pid_t pid = xwaylandProcess();
    if (pid <= 0) return false;
    ::kill(pid, SIGKILL);
    // Not a child of this process: gone once mutter has reaped it.
    const auto deadline = Clock::now() + std::chrono::seconds(20);
    while (::kill(pid, 0) == 0 && Clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    return ::kill(pid, 0) != 0;
}

void HeadlessGnomeSession::endAll() {
    running_ = false;
    // The group holds what was started here and what the bus started; a process that made a group of
    // its own (mutter and XWayland) still carries the session's runtime folder.
    const auto signalAll = [&](int signal) {
        if (group_ > 0) ::kill(-group_, signal);
        for (pid_t pid : sessionProcesses()) ::kill(pid, signal);
    };
    const auto reap = [&] {
        for (auto it = children_.begin(); it != children_.end();) {
            int status = 0;
            const pid_t result = ::waitpid(*it, &status, WNOHANG);
            it = (result == *it || (result < 0 && errno == ECHILD)) ? children_.erase(it) : it + 1;
        }
    };
    const auto allGone = [&] {
        reap();
        return children_.empty() && sessionProcesses().empty();
    };
    if (allGone()) return;
    signalAll(SIGTERM);
    const auto deadline = Clock::now() + std::chrono::seconds(5);
    while (!allGone() && Clock::now() < deadline) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    if (allGone()) return;
    signalAll(SIGKILL);
    const auto killed = Clock::now() + std::chrono::seconds(5);
    while (!allGone() && Clock::now() < killed) std::this_thread::sleep_for(std::chrono::milliseconds(20));
}

HeadlessGnomeSession* sharedGnomeSession(std::string& reason, bool* missing,
                                         HeadlessGnomeSession::Options options) {
    static std::mutex mutex;
    static std::unique_ptr<HeadlessGnomeSession> session;
    static bool registered = false;
    std::lock_guard lock(mutex);
    if (!session) {
        session = std::make_unique<HeadlessGnomeSession>(options);
        if (!registered) {
            registered = true;
            std::atexit([] { session.reset(); });
        }
    }
    if (missing) *missing = session->isMissingProgram();
    if (!session->isRunning()) {
        reason = session->failure();
        return nullptr;
    }
    return session.get();
}

}  // namespace kavro::test
