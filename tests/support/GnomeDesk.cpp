#include "support/GnomeDesk.h"

#include <sys/socket.h>
#include <sys/un.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <fstream>
#include <thread>

#include "base/ThreadPoolExecutor.h"
#include "platform/linux/wayland/PipeWireCaptureStream.h"

namespace kavro::test {

namespace {

constexpr const char* mutterRemoteDesktop = "org.gnome.Mutter.RemoteDesktop";
constexpr const char* mutterScreenCast = "org.gnome.Mutter.ScreenCast";
constexpr uint32_t evdevLeftShift = 42;
// How long a wait for a picture trusts a quiet screen cast before it looks again.
constexpr auto quietLimit = std::chrono::seconds(4);

UniqueFd connectToSocket(const std::string& path) {
    UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
    if (!fd || ::connect(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) return {};
    return fd;
}

std::string errorText(const sd_bus_error& error, int result) {
    if (error.message && *error.message) return error.message;
    return std::strerror(result < 0 ? -result : result);
}

}  // namespace

GnomeDesk::GnomeDesk(const HeadlessGnomeSession& session, double startTimeoutSeconds)
    : session_(session), bus_({platform::SdBusThread::BusKind::user, session.busAddress(), 1.0}, nullptr) {
    bus_.start();
    std::string screenCastSession;
    const bool made = bus_.sync([&](sd_bus* bus) {
        sd_bus_error error = SD_BUS_ERROR_NULL;
        const platform::SdBusErrorRelease release(&error);
        sd_bus_message* reply = nullptr;
        int result = sd_bus_call_method(bus, mutterRemoteDesktop, "/org/gnome/Mutter/RemoteDesktop",
                                        mutterRemoteDesktop, "CreateSession", &error, &reply, "");
        platform::SdBusMessageHandle owned(reply);
        const char* path = nullptr;
        if (result < 0 || sd_bus_message_read(reply, "o", &path) < 0) {
            failure_ = "mutter made no remote desktop session: " + errorText(error, result);
            return;
        }
        remoteDesktopSession_ = path;
        char* sessionID = nullptr;
        result = sd_bus_get_property_string(bus, mutterRemoteDesktop, remoteDesktopSession_.c_str(),
                                            "org.gnome.Mutter.RemoteDesktop.Session", "SessionId", &error,
                                            &sessionID);
        const std::string id = sessionID ? sessionID : "";
        std::free(sessionID);
        if (result < 0) {
            failure_ = "the remote desktop session has no id: " + errorText(error, result);
            return;
        }
        screenCastSession = createScreenCast(bus, id, failure_);
    });
    if (!made || !failure_.empty()) {
        if (failure_.empty()) failure_ = "the session bus cannot be reached";
        return;
    }
    // The remote desktop session starts its screen cast with it.
    const auto node =
        recordMonitor(screenCastSession,
                      {mutterRemoteDesktop, remoteDesktopSession_, "org.gnome.Mutter.RemoteDesktop.Session"},
                      startTimeoutSeconds, screenCastStream_, failure_);
    if (!node) return;
    std::string error;
    eyesQueue_ = std::make_shared<SerialQueue>("kavro.test.desk-eyes");
    eyes_ = watch(*node, error, [this](const std::string& reason) {
        std::lock_guard lock(mutex_);
        blindness_ = reason;
    });
    if (!eyes_) {
        failure_ = "the desk cannot see the screen: " + error;
        return;
    }
    // The first key of a new virtual keyboard is lost on a headless seat.
    tap(evdevLeftShift);
    ready_ = true;
}

std::string GnomeDesk::createScreenCast(sd_bus* bus, const std::string& remoteDesktopID,
                                        std::string& failure) {
    sd_bus_error error = SD_BUS_ERROR_NULL;
    const platform::SdBusErrorRelease release(&error);
    sd_bus_message* reply = nullptr;
    const int result = remoteDesktopID.empty()
                           ? sd_bus_call_method(bus, mutterScreenCast, "/org/gnome/Mutter/ScreenCast",
                                                mutterScreenCast, "CreateSession", &error, &reply, "a{sv}", 0)
                           : sd_bus_call_method(bus, mutterScreenCast, "/org/gnome/Mutter/ScreenCast",
                                                mutterScreenCast, "CreateSession", &error, &reply, "a{sv}", 1,
                                                "remote-desktop-session-id", "s", remoteDesktopID.c_str());
    const platform::SdBusMessageHandle owned(reply);
    const char* path = nullptr;
    if (result < 0 || sd_bus_message_read(reply, "o", &path) < 0) {
        failure = "mutter made no screen cast session: " + errorText(error, result);
        return {};
    }
    return path;
}

std::optional<uint32_t> GnomeDesk::recordMonitor(const std::string& screenCastSession, const Starter& starter,
                                                 double timeoutSeconds, std::string& stream,
                                                 std::string& failure) {
    std::mutex nodeMutex;
    std::condition_variable nodeArrived;
    std::optional<uint32_t> node;
    CHandle<sd_bus_slot, sd_bus_slot_unref> nodeMatch;
    struct NodeWait {
        std::mutex* mutex;
        std::condition_variable* arrived;
        std::optional<uint32_t>* node;
    } wait{&nodeMutex, &nodeArrived, &node};
    const bool called = bus_.sync([&](sd_bus* bus) {
        sd_bus_error error = SD_BUS_ERROR_NULL;
        const platform::SdBusErrorRelease release(&error);
        // The cursor stays out of the picture, as in what the portal shares.
        sd_bus_message* reply = nullptr;
        int result = sd_bus_call_method(bus, mutterScreenCast, screenCastSession.c_str(),
                                        "org.gnome.Mutter.ScreenCast.Session", "RecordMonitor", &error,
                                        &reply, "sa{sv}", "", 1, "cursor-mode", "u", 0u);
        platform::SdBusMessageHandle owned(reply);
        const char* path = nullptr;
        if (result < 0 || sd_bus_message_read(reply, "o", &path) < 0) {
            failure = "mutter records no monitor: " + errorText(error, result);
            return;
        }
        stream = path;
        sd_bus_slot* slot = nullptr;
        sd_bus_match_signal(
            bus, &slot, nullptr, stream.c_str(), "org.gnome.Mutter.ScreenCast.Stream", "PipeWireStreamAdded",
            [](sd_bus_message* message, void* data, sd_bus_error*) {
                auto* wait = static_cast<NodeWait*>(data);
                uint32_t id = 0;
                if (sd_bus_message_read(message, "u", &id) < 0) return 0;
                std::lock_guard lock(*wait->mutex);
                *wait->node = id;
                wait->arrived->notify_all();
                return 0;
            },
            &wait);
        nodeMatch.reset(slot);
        reply = nullptr;
        result = sd_bus_call_method(bus, starter.service, starter.path.c_str(), starter.interface, "Start",
                                    &error, &reply, "");
        owned.reset(reply);
        if (result < 0) failure = "the screen cast does not start: " + errorText(error, result);
    });
    if (!called && failure.empty()) failure = "the session bus cannot be reached";
    if (failure.empty()) {
        std::unique_lock lock(nodeMutex);
        nodeArrived.wait_for(lock, std::chrono::duration<double>(timeoutSeconds),
                             [&] { return node.has_value(); });
    }
    bus_.sync([&](sd_bus*) { nodeMatch.reset(); });
    if (!node && failure.empty()) failure = "mutter's screen cast named no PipeWire stream";
    return failure.empty() ? node : std::nullopt;
}

std::shared_ptr<platform::PipeWireCaptureStream> GnomeDesk::watch(
    uint32_t node, std::string& error, std::function<void(const std::string&)> stopHandler) {
    platform::CaptureStreamConfiguration configuration;
    configuration.width = session_.options().width;
    configuration.height = session_.options().height;
    configuration.pixelFormat = pixelFormatBGRA;
    configuration.minimumFrameInterval = {1, 30};
    configuration.queueDepth = 3;
    auto eyes = std::make_shared<platform::PipeWireCaptureStream>(
        node, configuration, eyesQueue_,
        [this](const platform::CaptureSample& sample) {
            if (sample.imageBuffer) take(*sample.imageBuffer);
        },
        std::move(stopHandler));
    auto remote = connectToSocket(session_.runtimeDirectory() + "/pipewire-0");
    if (!remote) error = "PipeWire's socket does not answer";
    if (!remote || !eyes->setUp(std::move(remote), error) || eyes->startCapture()) return nullptr;
    return eyes;
}

bool GnomeDesk::lookAgain(double timeoutSeconds) {
    uint64_t before = 0;
    {
        std::lock_guard lock(mutex_);
        before = pictures_;
    }
    std::string failure;
    std::string session;
    bus_.sync([&](sd_bus* bus) { session = createScreenCast(bus, {}, failure); });
    if (session.empty()) return false;
    std::string stream;
    const auto node =
        recordMonitor(session, {mutterScreenCast, session, "org.gnome.Mutter.ScreenCast.Session"},
                      timeoutSeconds, stream, failure);
    std::string error;
    auto eyes = node ? watch(*node, error, {}) : nullptr;
    bool seen = false;
    if (eyes) {
        std::unique_lock lock(mutex_);
        seen = pictureArrived_.wait_for(lock, std::chrono::duration<double>(timeoutSeconds),
                                        [&] { return pictures_ != before; });
    }
    if (eyes) eyes->stopCapture();
    bus_.sync([&](sd_bus* bus) {
        sd_bus_call_method(bus, mutterScreenCast, session.c_str(), "org.gnome.Mutter.ScreenCast.Session",
                           "Stop", nullptr, nullptr, "");
    });
    return seen;
}

GnomeDesk::~GnomeDesk() {
    if (eyes_) eyes_->stopCapture();
    // Pictures still queued would reach a desk that is gone.
    if (eyesQueue_) eyesQueue_->stop();
    if (!remoteDesktopSession_.empty()) {
        bus_.sync([&](sd_bus* bus) {
            sd_bus_call_method(bus, mutterRemoteDesktop, remoteDesktopSession_.c_str(),
                               "org.gnome.Mutter.RemoteDesktop.Session", "Stop", nullptr, nullptr, "");
        });
    }
    bus_.stop();
}

void GnomeDesk::take(const PixelBuffer& picture) {
    // A copy: the stream's own buffers go back to it.
    auto copy = PixelBuffer::make(PixelFormat::bgra, picture.width(), picture.height());
    for (int row = 0; row < picture.height(); ++row) {
        std::memcpy(copy->data() + row * copy->pitch(), picture.data() + row * picture.pitch(),
                    static_cast<size_t>(picture.width()) * 4);
    }
    std::lock_guard lock(mutex_);
    newest_ = std::move(copy);
    ++pictures_;
    pictureArrived_.notify_all();
}

std::string GnomeDesk::blindness() {
    std::lock_guard lock(mutex_);
    return blindness_;
}

PixelBufferRef GnomeDesk::screen(double timeoutSeconds) {
    std::unique_lock lock(mutex_);
    pictureArrived_.wait_for(lock, std::chrono::duration<double>(timeoutSeconds),
                             [&] { return newest_ != nullptr; });
    return newest_;
}

PixelBufferRef GnomeDesk::waitForScreen(const std::function<bool(const PixelBuffer&)>& matches,
                                        double timeoutSeconds) {
    const auto deadline =
        std::chrono::steady_clock::now() + std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                                               std::chrono::duration<double>(timeoutSeconds));
    std::unique_lock lock(mutex_);
    uint64_t seen = 0;
    while (true) {
        if (newest_ && pictures_ != seen) {
            seen = pictures_;
            auto picture = newest_;
            lock.unlock();
            if (matches(*picture)) return picture;
            lock.lock();
            continue;
        }
        const auto quiet = std::min(deadline, std::chrono::steady_clock::now() + quietLimit);
        if (pictureArrived_.wait_until(lock, quiet) == std::cv_status::no_timeout) continue;
        if (quiet >= deadline) return nullptr;
        // The compositor may have drawn a change that never reached the screen cast; a new one
        // starts with the screen as it is.
        lock.unlock();
        lookAgain(std::chrono::duration<double>(deadline - std::chrono::steady_clock::now()).count());
        lock.lock();
    }
}

bool GnomeDesk::savePicture(const std::string& path) {
    auto picture = screen(5);
    if (!picture) return false;
    std::ofstream out(path, std::ios::binary);
    out << "P6\n" << picture->width() << " " << picture->height() << "\n255\n";
    for (int y = 0; y < picture->height(); ++y) {
        const uint8_t* row = picture->data() + y * picture->pitch();
        for (int x = 0; x < picture->width(); ++x) {
            const char rgb[3] = {static_cast<char>(row[4 * x + 2]), static_cast<char>(row[4 * x + 1]),
                                 static_cast<char>(row[4 * x])};
            out.write(rgb, 3);
        }
    }
    return static_cast<bool>(out);
}

bool GnomeDesk::call(const std::string& method, const std::function<int(sd_bus_message*)>& append) {
    bool done = false;
    bus_.sync([&](sd_bus* bus) {
        sd_bus_message* created = nullptr;
        int result =
            sd_bus_message_new_method_call(bus, &created, mutterRemoteDesktop, remoteDesktopSession_.c_str(),
                                           "org.gnome.Mutter.RemoteDesktop.Session", method.c_str());
        const platform::SdBusMessageHandle message(created);
        if (result >= 0) result = append(message.get());
        sd_bus_message* reply = nullptr;
        if (result >= 0) result = sd_bus_call(bus, message.get(), 5'000'000, nullptr, &reply);
        const platform::SdBusMessageHandle owned(reply);
        done = result >= 0;
    });
    return done;
}

bool GnomeDesk::moveTo(double x, double y) {
    return call("NotifyPointerMotionAbsolute", [&](sd_bus_message* m) {
        return sd_bus_message_append(m, "sdd", screenCastStream_.c_str(), x, y);
    });
}

bool GnomeDesk::button(int32_t evdevButton, bool pressed) {
    return call("NotifyPointerButton", [&](sd_bus_message* m) {
        return sd_bus_message_append(m, "ib", evdevButton, pressed ? 1 : 0);
    });
}

bool GnomeDesk::click(double x, double y, int32_t evdevButton) {
    if (!moveTo(x, y)) return false;
    // As a hand does: a press straight with the move is lost on some widgets (GTK's switches).
    std::this_thread::sleep_for(std::chrono::milliseconds(250));
    return button(evdevButton, true) && button(evdevButton, false);
}

bool GnomeDesk::scroll(int32_t steps) {
    return call("NotifyPointerAxisDiscrete",
                [&](sd_bus_message* m) { return sd_bus_message_append(m, "ui", 0u, steps); });
}

bool GnomeDesk::key(uint32_t evdevKeyCode, bool pressed) {
    return call("NotifyKeyboardKeycode", [&](sd_bus_message* m) {
        return sd_bus_message_append(m, "ub", evdevKeyCode, pressed ? 1 : 0);
    });
}

bool GnomeDesk::tap(uint32_t evdevKeyCode) {
    return key(evdevKeyCode, true) && key(evdevKeyCode, false);
}

}  // namespace kavro::test
