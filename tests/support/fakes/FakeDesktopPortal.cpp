#include "support/fakes/FakeDesktopPortal.h"

#include <fcntl.h>

#include <cerrno>
#include <chrono>
#include <cstring>

#include "base/UniqueFd.h"
#include "support/PrivateBus.h"

namespace kavro::test {

namespace {

constexpr const char* portalPath = "/org/freedesktop/portal/desktop";

// The a{sv} at the message's position, each value of a simple type as text.
int readOptions(sd_bus_message* message, std::map<std::string, std::string>& options) {
    int result = sd_bus_message_enter_container(message, 'a', "{sv}");
    if (result < 0) return result;
    while ((result = sd_bus_message_enter_container(message, 'e', "sv")) > 0) {
        const char* key = nullptr;
        char type = 0;
        const char* contents = nullptr;
        if ((result = sd_bus_message_read(message, "s", &key)) < 0) return result;
        if ((result = sd_bus_message_peek_type(message, &type, &contents)) < 0) return result;
        std::string value = "?";
        if (std::strcmp(contents, "s") == 0 || std::strcmp(contents, "o") == 0) {
            const char* text = nullptr;
            result = sd_bus_message_read(message, "v", contents, &text);
            value = text ? text : "";
        } else if (std::strcmp(contents, "u") == 0) {
            uint32_t number = 0;
            result = sd_bus_message_read(message, "v", "u", &number);
            value = std::to_string(number);
        } else if (std::strcmp(contents, "b") == 0) {
            int flag = 0;
            result = sd_bus_message_read(message, "v", "b", &flag);
            value = flag ? "1" : "0";
        } else {
            result = sd_bus_message_skip(message, "v");
        }
        if (result < 0) return result;
        options[key] = value;
        if ((result = sd_bus_message_exit_container(message)) < 0) return result;
    }
    if (result < 0) return result;
    return sd_bus_message_exit_container(message);
}

// The sender's unique name as the portal writes it in its object paths.
std::string senderToken(sd_bus_message* call) {
    const char* sender = sd_bus_message_get_sender(call);
    std::string token = sender && sender[0] == ':' ? sender + 1 : (sender ? sender : "");
    for (char& c : token) {
        if (c == '.') c = '_';
    }
    return token;
}

}  // namespace

FakeDesktopPortal::FakeDesktopPortal(const std::string& busAddress, uint32_t remoteDesktopVersion)
    : remoteDesktopVersion_(remoteDesktopVersion) {
    static const sd_bus_vtable remoteDesktop[] = {
        SD_BUS_VTABLE_START(0),
        SD_BUS_PROPERTY("version", "u", &FakeDesktopPortal::remoteDesktopVersion, 0,
                        SD_BUS_VTABLE_PROPERTY_CONST),
        SD_BUS_METHOD("CreateSession", "a{sv}", "o", &FakeDesktopPortal::createSession, 0),
        SD_BUS_METHOD("SelectDevices", "oa{sv}", "o", &FakeDesktopPortal::selectDevices, 0),
        SD_BUS_METHOD("Start", "osa{sv}", "o", &FakeDesktopPortal::start, 0),
        SD_BUS_METHOD("NotifyPointerMotionAbsolute", "oa{sv}udd", "", &FakeDesktopPortal::input, 0),
        SD_BUS_METHOD("NotifyPointerButton", "oa{sv}iu", "", &FakeDesktopPortal::input, 0),
        SD_BUS_METHOD("NotifyPointerAxisDiscrete", "oa{sv}ui", "", &FakeDesktopPortal::input, 0),
        SD_BUS_METHOD("NotifyKeyboardKeycode", "oa{sv}iu", "", &FakeDesktopPortal::input, 0),
        SD_BUS_VTABLE_END,
    };
    static const sd_bus_vtable screenCast[] = {
        SD_BUS_VTABLE_START(0),
        SD_BUS_PROPERTY("version", "u", &FakeDesktopPortal::screenCastVersion, 0,
                        SD_BUS_VTABLE_PROPERTY_CONST),
        SD_BUS_METHOD("SelectSources", "oa{sv}", "o", &FakeDesktopPortal::selectSources, 0),
        SD_BUS_METHOD("OpenPipeWireRemote", "oa{sv}", "h", &FakeDesktopPortal::openPipeWireRemote, 0),
        SD_BUS_VTABLE_END,
    };
    static const sd_bus_vtable session[] = {
        SD_BUS_VTABLE_START(0),
        SD_BUS_METHOD("Close", "", "", &FakeDesktopPortal::closeSession, 0),
        SD_BUS_VTABLE_END,
    };
    static const sd_bus_vtable request[] = {
        SD_BUS_VTABLE_START(0),
        SD_BUS_METHOD("Close", "", "", &FakeDesktopPortal::closeRequest, 0),
        SD_BUS_VTABLE_END,
    };
    platform::SdBusThread::Options options;
    options.kind = platform::SdBusThread::BusKind::user;
    options.address = busAddress;
    thread_ = std::make_unique<platform::SdBusThread>(options, [this](sd_bus* bus) {
        return sd_bus_add_object_vtable(bus, nullptr, portalPath, "org.freedesktop.portal.RemoteDesktop",
                                        remoteDesktop, this) >= 0 &&
               sd_bus_add_object_vtable(bus, nullptr, portalPath, "org.freedesktop.portal.ScreenCast",
                                        screenCast, this) >= 0 &&
               sd_bus_add_fallback_vtable(bus, nullptr, "/org/freedesktop/portal/desktop/session",
                                          "org.freedesktop.portal.Session", session, nullptr, this) >= 0 &&
               sd_bus_add_fallback_vtable(bus, nullptr, "/org/freedesktop/portal/desktop/request",
                                          "org.freedesktop.portal.Request", request, nullptr, this) >= 0 &&
               sd_bus_request_name(bus, "org.freedesktop.portal.Desktop", 0) >= 0;
    });
    thread_->start();
    ready_ = waitUntilConnected(*thread_);
}

FakeDesktopPortal::~FakeDesktopPortal() {
    thread_->stop();
    for (sd_bus_message* held : heldInput_) sd_bus_message_unref(held);
}

std::string FakeDesktopPortal::busName() {
    std::string name;
    thread_->sync([&](sd_bus* bus) {
        const char* unique = nullptr;
        if (sd_bus_get_unique_name(bus, &unique) >= 0 && unique) name = unique;
    });
    return name;
}

void FakeDesktopPortal::record(Call call) {
    std::lock_guard lock(mutex_);
    calls_.push_back(std::move(call));
    changed_.notify_all();
}

void FakeDesktopPortal::setAnswer(const std::string& method, Answer answer) {
    std::lock_guard lock(mutex_);
    answers_[method] = answer;
}

void FakeDesktopPortal::setInputAnswer(InputAnswer answer) {
    std::lock_guard lock(mutex_);
    inputAnswer_ = answer;
}

void FakeDesktopPortal::releaseInput() {
    thread_->sync([this](sd_bus*) {
        std::deque<sd_bus_message*> held;
        {
            std::lock_guard lock(mutex_);
            held.swap(heldInput_);
        }
        for (sd_bus_message* call : held) {
            sd_bus_reply_method_return(call, "");
            sd_bus_message_unref(call);
        }
    });
}

size_t FakeDesktopPortal::heldInputCalls() {
    std::lock_guard lock(mutex_);
    return heldInput_.size();
}

std::set<std::string> FakeDesktopPortal::openSessions() {
    std::lock_guard lock(mutex_);
    return openSessions_;
}

std::vector<std::string> FakeDesktopPortal::unansweredRequests() {
    std::lock_guard lock(mutex_);
    std::vector<std::string> paths;
    for (const auto& [request, session] : unansweredSessions_) paths.push_back(request);
    return paths;
}

std::string FakeDesktopPortal::sessionPath() {
    std::lock_guard lock(mutex_);
    return sessionPath_;
}

void FakeDesktopPortal::setSharing(bool shares) {
    std::lock_guard lock(mutex_);
    shares_ = shares;
}

void FakeDesktopPortal::setRemoteInteraction(bool allowed) {
    std::lock_guard lock(mutex_);
    remoteInteraction_ = allowed;
}

std::vector<FakeDesktopPortal::Call> FakeDesktopPortal::waitForCalls(const std::string& method, size_t count,
                                                                     double timeoutSeconds) {
    std::unique_lock lock(mutex_);
    changed_.wait_for(lock, std::chrono::duration<double>(timeoutSeconds), [&] {
        size_t seen = 0;
        for (const auto& call : calls_) seen += call.method == method ? 1 : 0;
        return seen >= count;
    });
    return calls_;
}

void FakeDesktopPortal::closeSession() {
    thread_->sync([this](sd_bus* bus) {
        std::string path;
        {
            std::lock_guard lock(mutex_);
            path = sessionPath_;
        }
        if (!path.empty())
            sd_bus_emit_signal(bus, path.c_str(), "org.freedesktop.portal.Session", "Closed", "a{sv}", 0);
        std::lock_guard lock(mutex_);
        openSessions_.erase(path);
    });
}

int FakeDesktopPortal::remoteDesktopVersion(sd_bus*, const char*, const char*, const char*,
                                            sd_bus_message* reply, void* userdata, sd_bus_error*) {
    return sd_bus_message_append(reply, "u",
                                 static_cast<FakeDesktopPortal*>(userdata)->remoteDesktopVersion_);
}

int FakeDesktopPortal::screenCastVersion(sd_bus*, const char*, const char*, const char*,
                                         sd_bus_message* reply, void*, sd_bus_error*) {
    return sd_bus_message_append(reply, "u", 4u);
}

int FakeDesktopPortal::createSession(sd_bus_message* call, void* userdata, sd_bus_error* error) {
    return static_cast<FakeDesktopPortal*>(userdata)->answer(call, false, error);
}

int FakeDesktopPortal::selectDevices(sd_bus_message* call, void* userdata, sd_bus_error* error) {
    return static_cast<FakeDesktopPortal*>(userdata)->answer(call, true, error);
}

int FakeDesktopPortal::selectSources(sd_bus_message* call, void* userdata, sd_bus_error* error) {
    return static_cast<FakeDesktopPortal*>(userdata)->answer(call, true, error);
}

int FakeDesktopPortal::start(sd_bus_message* call, void* userdata, sd_bus_error* error) {
    return static_cast<FakeDesktopPortal*>(userdata)->answer(call, true, error);
}

int FakeDesktopPortal::closeSession(sd_bus_message* call, void* userdata, sd_bus_error*) {
    auto& self = *static_cast<FakeDesktopPortal*>(userdata);
    const std::string path = sd_bus_message_get_path(call);
    {
        std::lock_guard lock(self.mutex_);
        self.openSessions_.erase(path);
    }
    self.record({"Close", {{"path", path}}});
    return sd_bus_reply_method_return(call, "");
}

int FakeDesktopPortal::closeRequest(sd_bus_message* call, void* userdata, sd_bus_error*) {
    auto& self = *static_cast<FakeDesktopPortal*>(userdata);
    const std::string path = sd_bus_message_get_path(call);
    {
        std::lock_guard lock(self.mutex_);
        // The session a CreateSession would have made is never made.
        self.unansweredSessions_.erase(path);
    }
    self.record({"Request.Close", {{"path", path}}});
    return sd_bus_reply_method_return(call, "");
}

int FakeDesktopPortal::input(sd_bus_message* call, void* userdata, sd_bus_error* error) {
    auto& self = *static_cast<FakeDesktopPortal*>(userdata);
    Call recorded{sd_bus_message_get_member(call), {}};
    const char* session = nullptr;
    int result = sd_bus_message_read(call, "o", &session);
    if (result >= 0) result = sd_bus_message_skip(call, "a{sv}");
    if (result < 0) return result;
    auto& arguments = recorded.options;
    if (recorded.method == "NotifyPointerMotionAbsolute") {
        uint32_t node = 0;
        double x = 0, y = 0;
        result = sd_bus_message_read(call, "udd", &node, &x, &y);
        arguments = {{"x", std::to_string(static_cast<int>(x))}, {"y", std::to_string(static_cast<int>(y))}};
    } else if (recorded.method == "NotifyPointerAxisDiscrete") {
        uint32_t axis = 0;
        int32_t steps = 0;
        result = sd_bus_message_read(call, "ui", &axis, &steps);
        arguments = {{"steps", std::to_string(steps)}};
    } else {
        int32_t code = 0;
        uint32_t state = 0;
        result = sd_bus_message_read(call, "iu", &code, &state);
        const bool key = recorded.method == "NotifyKeyboardKeycode";
        arguments = {{key ? "keycode" : "button", std::to_string(code)}, {"state", std::to_string(state)}};
    }
    if (result < 0) return result;
    InputAnswer answer = InputAnswer::atOnce;
    {
        std::lock_guard lock(self.mutex_);
        answer = self.inputAnswer_;
        if (answer == InputAnswer::held) self.heldInput_.push_back(sd_bus_message_ref(call));
    }
    self.record(std::move(recorded));
    if (answer == InputAnswer::invalidSession)
        return sd_bus_error_set(error, "org.freedesktop.DBus.Error.AccessDenied", "Invalid session");
    // A held call is answered by releaseInput().
    return answer == InputAnswer::held ? 1 : sd_bus_reply_method_return(call, "");
}

int FakeDesktopPortal::openPipeWireRemote(sd_bus_message* call, void*, sd_bus_error*) {
    const UniqueFd remote(::open("/dev/null", O_RDONLY | O_CLOEXEC));
    if (!remote.valid()) return -errno;
    return sd_bus_reply_method_return(call, "h", remote.get());
}

int FakeDesktopPortal::answer(sd_bus_message* call, bool hasSession, sd_bus_error* error) {
    Call recorded{sd_bus_message_get_member(call), {}};
    int result = 0;
    if (hasSession) {
        const char* session = nullptr;
        result = sd_bus_message_read(call, "o", &session);
        if (result >= 0 && recorded.method == "Start") result = sd_bus_message_skip(call, "s");
    }
    if (result >= 0) result = readOptions(call, recorded.options);
    if (result < 0) return result;
    const auto& options = recorded.options;
    Answer mode = Answer::grant;
    {
        std::lock_guard lock(mutex_);
        if (const auto found = answers_.find(recorded.method); found != answers_.end()) mode = found->second;
    }
    if (mode == Answer::fail) {
        record(recorded);
        return sd_bus_error_set(error, "org.freedesktop.portal.Error.Failed", "the stand-in portal fails");
    }
    const bool persist = options.count("persist_mode") > 0;
    // As the portals do: a remote desktop session keeps its grant through its devices, never its sources,
    // and the first version keeps none.
    if (persist && (recorded.method == "SelectSources" || remoteDesktopVersion_ < 2)) {
        std::lock_guard lock(mutex_);
        calls_.push_back(recorded);
        changed_.notify_all();
        return sd_bus_error_set(error, "org.freedesktop.portal.Error.InvalidArgument",
                                "Remote desktop sessions cannot persist");
    }

    const std::string sender = senderToken(call);
    const auto handle = options.find("handle_token");
    const std::string requestPath = std::string(portalPath) + "/request/" + sender + "/" +
                                    (handle != options.end() ? handle->second : std::string("unnamed"));
    bool shares = true;
    uint32_t devices = 0;
    std::string token;
    std::string sessionPath;
    {
        std::lock_guard lock(mutex_);
        shares = shares_;
        devices = remoteInteraction_ ? 3u : 0u;
        if (recorded.method == "CreateSession") {
            const auto name = options.find("session_handle_token");
            sessionPath_ = std::string(portalPath) + "/session/" + sender + "/" +
                           (name != options.end() ? name->second : "s" + std::to_string(++sessions_));
            persistAsked_ = false;
            if (mode == Answer::never) {
                unansweredSessions_[requestPath] = sessionPath_;
            } else if (mode != Answer::refuse) {
                openSessions_.insert(sessionPath_);
            }
        }
        if (recorded.method == "SelectDevices") persistAsked_ = persist;
        if (recorded.method == "Start" && shares_ && persistAsked_)
            token = "token-" + std::to_string(++tokens_);
        sessionPath = sessionPath_;
        calls_.push_back(recorded);
        changed_.notify_all();
    }
    if ((result = sd_bus_reply_method_return(call, "o", requestPath.c_str())) < 0) return result;
    if (mode == Answer::never) return 1;

    sd_bus* bus = sd_bus_message_get_bus(call);
    sd_bus_message* created = nullptr;
    result = sd_bus_message_new_signal(bus, &created, requestPath.c_str(), "org.freedesktop.portal.Request",
                                       "Response");
    const platform::SdBusMessageHandle signal(created);
    if (result < 0) return result;
    if (mode == Answer::refuse) {
        result = sd_bus_message_append(signal.get(), "ua{sv}", 2u, 0);
    } else if (!shares && recorded.method == "Start") {
        result = sd_bus_message_append(signal.get(), "ua{sv}", 1u, 0);
    } else if (recorded.method == "CreateSession") {
        result =
            sd_bus_message_append(signal.get(), "ua{sv}", 0u, 1, "session_handle", "s", sessionPath.c_str());
    } else if (recorded.method == "Start") {
        result = sd_bus_message_append(signal.get(), "u", 0u);
        if (result >= 0) result = sd_bus_message_open_container(signal.get(), 'a', "{sv}");
        if (result >= 0) result = sd_bus_message_append(signal.get(), "{sv}", "devices", "u", devices);
        if (result >= 0 && !token.empty())
            result = sd_bus_message_append(signal.get(), "{sv}", "restore_token", "s", token.c_str());
        if (result >= 0) result = sd_bus_message_open_container(signal.get(), 'e', "sv");
        if (result >= 0) result = sd_bus_message_append(signal.get(), "s", "streams");
        if (result >= 0) result = sd_bus_message_open_container(signal.get(), 'v', "a(ua{sv})");
        if (result >= 0 && mode == Answer::sizelessStart) {
            result = sd_bus_message_append(signal.get(), "a(ua{sv})", 1, 42u, 1, "position", "(ii)", 0, 0);
        } else if (result >= 0) {
            result = sd_bus_message_append(signal.get(), "a(ua{sv})", 1, 42u, 2, "position", "(ii)", 0, 0,
                                           "size", "(ii)", 1280, 720);
        }
        if (result >= 0) result = sd_bus_message_close_container(signal.get());
        if (result >= 0) result = sd_bus_message_close_container(signal.get());
        if (result >= 0) result = sd_bus_message_close_container(signal.get());
    } else {
        result = sd_bus_message_append(signal.get(), "ua{sv}", 0u, 0);
    }
    if (result >= 0) result = sd_bus_send(bus, signal.get(), nullptr);
    return result < 0 ? result : 1;
}

}  // namespace kavro::test
