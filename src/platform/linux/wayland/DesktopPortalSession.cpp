#include "platform/linux/wayland/DesktopPortalSession.h"

#include <fcntl.h>

#include <cstring>
#include <type_traits>
#include <variant>
#include <vector>

#include "base/FileSystem.h"

namespace kavro::platform {

namespace {

constexpr const char* portalService = "org.freedesktop.portal.Desktop";
constexpr const char* portalPath = "/org/freedesktop/portal/desktop";
constexpr const char* screenCastInterface = "org.freedesktop.portal.ScreenCast";
constexpr const char* remoteDesktopInterface = "org.freedesktop.portal.RemoteDesktop";
constexpr const char* requestInterface = "org.freedesktop.portal.Request";
constexpr const char* sessionInterface = "org.freedesktop.portal.Session";
constexpr uint64_t callTimeoutMicroseconds = 5'000'000;

// The portal's option values.
constexpr uint32_t monitorSource = 1;
constexpr uint32_t cursorHidden = 1;
constexpr uint32_t persistUntilRevoked = 2;
constexpr uint32_t verticalAxis = 0;
constexpr uint32_t responseCancelled = 1;

using MessageHandler = std::function<void(sd_bus_message*)>;

int dispatchMessage(sd_bus_message* message, void* userdata, sd_bus_error*) {
    // A copy: the handler may release the slot that owns the original.
    const MessageHandler handler = *static_cast<MessageHandler*>(userdata);
    handler(message);
    return 0;
}

void destroyHandler(void* userdata) {
    delete static_cast<MessageHandler*>(userdata);
}

using SlotHandle = CHandle<sd_bus_slot, sd_bus_slot_unref>;

SlotHandle matchSignal(sd_bus* bus, const std::string& path, const char* interface, const char* member,
                       MessageHandler handler) {
    auto* owned = new MessageHandler(std::move(handler));
    sd_bus_slot* slot = nullptr;
    if (sd_bus_match_signal(bus, &slot, nullptr, path.c_str(), interface, member, dispatchMessage, owned) <
        0) {
        delete owned;
        return nullptr;
    }
    sd_bus_slot_set_destroy_callback(slot, destroyHandler);
    return SlotHandle(slot);
}

// Walks an a{sv}: `entry` is called with the message before each value's variant and
// returns whether it read the variant; unread ones are skipped.
int readOptions(sd_bus_message* message,
                const std::function<bool(const std::string&, sd_bus_message*)>& entry) {
    int result = sd_bus_message_enter_container(message, 'a', "{sv}");
    if (result < 0) return result;
    while ((result = sd_bus_message_enter_container(message, 'e', "sv")) > 0) {
        const char* key = nullptr;
        if ((result = sd_bus_message_read(message, "s", &key)) < 0) return result;
        if (!entry(key ? key : "", message) && (result = sd_bus_message_skip(message, "v")) < 0)
            return result;
        if ((result = sd_bus_message_exit_container(message)) < 0) return result;
    }
    if (result < 0) return result;
    return sd_bus_message_exit_container(message);
}

// A text or object path in a variant; none when it holds something else.
std::optional<std::string> readVariantText(sd_bus_message* message) {
    char type = 0;
    const char* contents = nullptr;
    if (sd_bus_message_peek_type(message, &type, &contents) < 0 || type != 'v' || !contents)
        return std::nullopt;
    if (std::strcmp(contents, "s") != 0 && std::strcmp(contents, "o") != 0) return std::nullopt;
    const char* text = nullptr;
    if (sd_bus_message_read(message, "v", contents, &text) < 0 || !text) return std::nullopt;
    return std::string(text);
}

std::optional<uint32_t> readVariantUnsigned(sd_bus_message* message) {
    uint32_t value = 0;
    if (sd_bus_message_read(message, "v", "u", &value) < 0) return std::nullopt;
    return value;
}

// The first stream of Start's "streams" (a(ua{sv})), already inside the variant.
std::optional<DesktopPortalSession::Stream> readFirstStream(sd_bus_message* message) {
    std::optional<DesktopPortalSession::Stream> first;
    if (sd_bus_message_enter_container(message, 'v', "a(ua{sv})") < 0) return std::nullopt;
    if (sd_bus_message_enter_container(message, 'a', "(ua{sv})") < 0) return std::nullopt;
    while (sd_bus_message_enter_container(message, 'r', "ua{sv}") > 0) {
        DesktopPortalSession::Stream stream;
        if (sd_bus_message_read(message, "u", &stream.nodeID) < 0) return std::nullopt;
        const int read = readOptions(message, [&](const std::string& key, sd_bus_message* m) {
            if (key != "position" && key != "size") return false;
            int32_t a = 0, b = 0;
            if (sd_bus_message_read(m, "v", "(ii)", &a, &b) < 0) return false;
            if (key == "position") {
                stream.x = a;
                stream.y = b;
            } else {
                stream.width = a;
                stream.height = b;
            }
            return true;
        });
        if (read < 0 || sd_bus_message_exit_container(message) < 0) return std::nullopt;
        if (!first) first = stream;
    }
    sd_bus_message_exit_container(message);
    sd_bus_message_exit_container(message);
    return first;
}

}  // namespace

const char* rawText(DesktopPortalSession::State state) {
    switch (state) {
        case DesktopPortalSession::State::idle:
            return "idle";
        case DesktopPortalSession::State::starting:
            return "starting";
        case DesktopPortalSession::State::running:
            return "running";
        case DesktopPortalSession::State::ended:
            return "ended";
    }
    return "unknown";
}

struct DesktopPortalSession::Request {
    SlotHandle response;
};

std::shared_ptr<DesktopPortalSession> DesktopPortalSession::create(Options options) {
    return std::shared_ptr<DesktopPortalSession>(new DesktopPortalSession(std::move(options)));
}

DesktopPortalSession::DesktopPortalSession(Options options)
    : options_(std::move(options)),
      bus_(SdBusThread::Options{SdBusThread::BusKind::user, options_.busAddress, 2.0},
           [this](sd_bus* bus) { return setUp(bus); }) {
    snapshot_.tokenStored = readToken().has_value();
    snapshot_.grantedBefore = pathExists(options_.tokenPath);
}

DesktopPortalSession::~DesktopPortalSession() {
    bus_.stop();
}

void DesktopPortalSession::connect() {
    std::call_once(connected_, [this] { bus_.start(); });
}

bool DesktopPortalSession::setUp(sd_bus* bus) {
    const char* unique = nullptr;
    if (sd_bus_get_unique_name(bus, &unique) < 0 || !unique) return false;
    std::string token = unique[0] == ':' ? unique + 1 : unique;
    for (char& c : token) {
        if (c == '.') c = '_';
    }
    uint32_t version = 0;
    const bool hasRemoteDesktop =
        sd_bus_get_property_trivial(bus, portalService, portalPath, remoteDesktopInterface, "version",
                                    nullptr, 'u', &version) >= 0;
    // A portal session lives on the connection that made it: a new connection has none, and
    // the input calls of the old one went with it.
    requests_.clear();
    {
        std::lock_guard lock(mutex_);
        queuedInputCalls_ -= std::min(queuedInputCalls_, inputCalls_.size() + (inputInFlight_ ? 1 : 0));
    }
    inputInFlight_ = false;
    inputCalls_.clear();
    closedMatch_.reset();
    uint64_t serial = 0;
    bool hadSession = false;
    {
        std::lock_guard lock(mutex_);
        uniqueNameToken_ = token;
        // Version 2 added keeping the remote interaction grant with the restore token.
        if (hasRemoteDesktop) snapshot_.remoteInteractionPersists = version >= 2;
        hadSession = snapshot_.state == State::starting || snapshot_.state == State::running;
        serial = snapshot_.serial;
    }
    if (hadSession) end("the session bus connection was lost", true, serial);
    publish();
    return true;
}

DesktopPortalSession::Snapshot DesktopPortalSession::snapshot() const {
    std::lock_guard lock(mutex_);
    return snapshot_;
}

uint64_t DesktopPortalSession::addObserver(Observer observer) {
    std::lock_guard lock(mutex_);
    const uint64_t id = ++nextObserver_;
    observers_[id] = std::move(observer);
    return id;
}

void DesktopPortalSession::removeObserver(uint64_t id) {
    std::lock_guard lock(mutex_);
    observers_.erase(id);
}

void DesktopPortalSession::publish() {
    Snapshot snapshot;
    std::vector<Observer> observers;
    {
        std::lock_guard lock(mutex_);
        snapshot = snapshot_;
        for (const auto& [id, observer] : observers_) observers.push_back(observer);
    }

    for (const auto& observer : observers) observer(snapshot);
}

bool DesktopPortalSession::isCurrentStart(uint64_t serial) const {
    std::lock_guard lock(mutex_);
    return snapshot_.serial == serial && snapshot_.state == State::starting;
}

void DesktopPortalSession::start(const std::string& reason) {
    connect();
    // Decided on the bus thread, after whatever was asked before (a close).
    bus_.post([this, reason](sd_bus* bus) {
        if (bus) begin(bus, reason);
    });
}

void DesktopPortalSession::begin(sd_bus* bus, const std::string& reason) {
    uint64_t serial = 0;
    {
        std::lock_guard lock(mutex_);
        if (snapshot_.state == State::starting || snapshot_.state == State::running) return;
        snapshot_.state = State::starting;
        serial = ++snapshot_.serial;
        snapshot_.devices = 0;
        snapshot_.stream.reset();
        snapshot_.endReason.clear();
        snapshot_.endedElsewhere = false;
        sessionPath_.clear();
    }
    publish();
    const std::string sessionToken = "kavro_session" + std::to_string(serial);
    request(bus, serial,
            {remoteDesktopInterface, "CreateSession", false, false, {{"session_handle_token", sessionToken}}},
            [this, serial](sd_bus* bus, sd_bus_message* results) {
                std::optional<std::string> path;
                readOptions(results, [&](const std::string& key, sd_bus_message* m) {
                    if (key != "session_handle") return false;
                    path = readVariantText(m);
                    return path.has_value();
                });
                if (!path) return end("the portal named no session", false, serial);
                {
                    std::lock_guard lock(mutex_);
                    sessionPath_ = *path;
                }
                closedMatch_ =
                    matchSignal(bus, *path, sessionInterface, "Closed", [this, serial](sd_bus_message*) {
                        end("the desktop ended the screen share", true, serial);
                    });
                selectDevices(bus, serial);
            });
    (void)reason;
}

void DesktopPortalSession::selectDevices(sd_bus* bus, uint64_t serial) {
    bool persists = false;
    {
        std::lock_guard lock(mutex_);
        persists = snapshot_.remoteInteractionPersists.value_or(false);
    }
    std::vector<RequestOption> options = {{"types", keyboardDevice | pointerDevice}};
    if (persists) {
        options.push_back({"persist_mode", persistUntilRevoked});
        if (const auto token = readToken()) options.push_back({"restore_token", *token});
    }
    request(bus, serial, {remoteDesktopInterface, "SelectDevices", true, false, std::move(options)},
            [this, serial](sd_bus* bus, sd_bus_message*) { selectSources(bus, serial); });
}

void DesktopPortalSession::selectSources(sd_bus* bus, uint64_t serial) {
    // A remote desktop session keeps its grant through the devices' selection, where the portal
    // allows that at all: the sources never carry a token of their own here (the portal refuses it).
    request(bus, serial,
            {screenCastInterface,
             "SelectSources",
             true,
             false,
             {{"types", monitorSource}, {"multiple", false}, {"cursor_mode", cursorHidden}}},
            [this, serial](sd_bus* bus, sd_bus_message*) { startSession(bus, serial); });
}

void DesktopPortalSession::startSession(sd_bus* bus, uint64_t serial) {
    request(bus, serial, {remoteDesktopInterface, "Start", true, true, {}},
            [this, serial](sd_bus*, sd_bus_message* results) { finishStart(results, serial); });
}

void DesktopPortalSession::finishStart(sd_bus_message* results, uint64_t serial) {
    uint32_t devices = 0;
    std::optional<Stream> stream;
    std::optional<std::string> token;
    readOptions(results, [&](const std::string& key, sd_bus_message* m) {
        if (key == "devices") {
            devices = readVariantUnsigned(m).value_or(0);
            return true;
        }
        if (key == "restore_token") {
            token = readVariantText(m);
            return token.has_value();
        }
        if (key == "streams") {
            stream = readFirstStream(m);
            return true;
        }
        return false;
    });
    if (!stream || stream->width < 1 || stream->height < 1) {
        return end("the desktop shared no monitor", false, serial);
    }
    // Kept also without a token: the person granted the share, and is asked at the next start.
    storeToken(token.value_or(""));
    {
        std::lock_guard lock(mutex_);
        if (snapshot_.serial != serial || snapshot_.state != State::starting) return;
        snapshot_.state = State::running;
        snapshot_.devices = devices;
        snapshot_.stream = stream;
        snapshot_.tokenStored = readToken().has_value();
        snapshot_.grantedBefore = true;
    }
    publish();
}

void DesktopPortalSession::end(const std::string& reason, bool elsewhere, uint64_t serial) {
    {
        std::lock_guard lock(mutex_);
        if (snapshot_.serial != serial ||
            (snapshot_.state != State::starting && snapshot_.state != State::running)) {
            return;
        }
        snapshot_.state = State::ended;
        snapshot_.devices = 0;
        snapshot_.stream.reset();
        snapshot_.endReason = reason;
        snapshot_.endedElsewhere = elsewhere;
        sessionPath_.clear();
    }
    // Signals of a session that ended are of no more use; a reply still on its way finds no request.
    requests_.clear();
    closedMatch_.reset();
    publish();
}

// A request's options (a{sv}): its handle token first, then the method's own.
int DesktopPortalSession::appendOptions(sd_bus_message* message, const std::string& handle,
                                        const std::vector<RequestOption>& options) {
    int result = sd_bus_message_open_container(message, 'a', "{sv}");
    if (result >= 0) result = sd_bus_message_append(message, "{sv}", "handle_token", "s", handle.c_str());
    for (const auto& option : options) {
        if (result < 0) break;
        result = std::visit(
            [&](const auto& value) {
                using Value = std::decay_t<decltype(value)>;
                if constexpr (std::is_same_v<Value, uint32_t>) {
                    return sd_bus_message_append(message, "{sv}", option.key, "u", value);
                } else if constexpr (std::is_same_v<Value, bool>) {
                    return sd_bus_message_append(message, "{sv}", option.key, "b", value ? 1 : 0);
                } else {
                    return sd_bus_message_append(message, "{sv}", option.key, "s", value.c_str());
                }
            },
            option.value);
    }
    if (result >= 0) result = sd_bus_message_close_container(message);
    return result;
}

std::string DesktopPortalSession::sessionPath() const {
    std::lock_guard lock(mutex_);
    return sessionPath_;
}

bool DesktopPortalSession::request(sd_bus* bus, uint64_t serial, const RequestCall& call,
                                   std::function<void(sd_bus* bus, sd_bus_message* results)> onSuccess) {
    if (!isCurrentStart(serial)) return false;
    const char* method = call.method;
    std::string handle;
    std::string path;
    {
        std::lock_guard lock(mutex_);
        handle = "kavro" + std::to_string(++nextHandle_);
        path = std::string(portalPath) + "/request/" + uniqueNameToken_ + "/" + handle;
    }
    // Subscribed before the call, so a quick answer is not missed.
    auto pending = std::make_unique<Request>();
    const std::string what = std::string(method);
    pending->response = matchSignal(
        bus, path, requestInterface, "Response",
        [self = this, serial, path, what, onSuccess = std::move(onSuccess)](sd_bus_message* message) {
            uint32_t response = 2;
            const bool read = sd_bus_message_read(message, "u", &response) >= 0;
            // The request's slot goes now; what it owns was copied for this call.
            self->requests_.erase(path);
            if (!self->isCurrentStart(serial)) return;
            if (!read || response != 0) {
                if (response == responseCancelled) self->forgetToken();
                return self->end(response == responseCancelled ? "the person declined the screen share"
                                                               : what + " was refused by the desktop",
                                 false, serial);
            }
            onSuccess(sd_bus_message_get_bus(message), message);
        });
    if (!pending->response) {
        end("the portal's answers cannot be awaited", false, serial);
        return false;
    }
    requests_[path] = std::move(pending);

    sd_bus_message* created = nullptr;
    int result =
        sd_bus_message_new_method_call(bus, &created, portalService, portalPath, call.interface, method);
    const SdBusMessageHandle message(created);
    if (result >= 0 && call.inSession)
        result = sd_bus_message_append(message.get(), "o", sessionPath().c_str());
    if (result >= 0 && call.parentWindow) result = sd_bus_message_append(message.get(), "s", "");
    if (result >= 0) result = appendOptions(message.get(), handle, call.options);
    sd_bus_error error = SD_BUS_ERROR_NULL;
    const SdBusErrorRelease releaseError(&error);
    sd_bus_message* reply = nullptr;
    if (result >= 0) result = sd_bus_call(bus, message.get(), callTimeoutMicroseconds, &error, &reply);
    const SdBusMessageHandle ownedReply(reply);
    if (result < 0) {
        requests_.erase(path);
        end(std::string(method) + " failed: " + sdBusErrorText(error, result), false, serial);
        return false;
    }
    return true;
}

void DesktopPortalSession::close() {
    connect();
    bus_.post([self = this](sd_bus* bus) {
        std::string path;
        uint64_t serial = 0;
        {
            std::lock_guard lock(self->mutex_);
            path = self->sessionPath_;
            serial = self->snapshot_.serial;
        }
        if (bus && !path.empty()) {
            sd_bus_error error = SD_BUS_ERROR_NULL;
            const SdBusErrorRelease releaseError(&error);
            sd_bus_call_method(bus, portalService, path.c_str(), sessionInterface, "Close", &error, nullptr,
                               "");
        }
        self->end("closed by this process", false, serial);
    });
}

void DesktopPortalSession::noteStreamSize(int64_t width, int64_t height) {
    std::lock_guard lock(mutex_);
    auto& stream = snapshot_.stream;
    if (!stream || width < 1 || height < 1) return;
    // A new mode of the monitor changes its logical size in the same proportion.
    if (stream->pixelWidth > 0 && stream->pixelHeight > 0) {
        stream->width = stream->width * width / stream->pixelWidth;
        stream->height = stream->height * height / stream->pixelHeight;
    }
    stream->pixelWidth = width;
    stream->pixelHeight = height;
}

UniqueFd DesktopPortalSession::openPipeWireRemote(std::string& error) {
    connect();
    UniqueFd descriptor;
    const bool ran = bus_.sync([&](sd_bus* bus) {
        std::string path;
        {
            std::lock_guard lock(mutex_);
            if (snapshot_.state != State::running) {
                error = "the desktop's screen share is not running";
                return;
            }
            path = sessionPath_;
        }
        sd_bus_error callError = SD_BUS_ERROR_NULL;
        const SdBusErrorRelease releaseError(&callError);
        sd_bus_message* created = nullptr;
        int result = sd_bus_message_new_method_call(bus, &created, portalService, portalPath,
                                                    screenCastInterface, "OpenPipeWireRemote");
        const SdBusMessageHandle call(created);
        if (result >= 0) result = sd_bus_message_append(call.get(), "oa{sv}", path.c_str(), 0);
        sd_bus_message* reply = nullptr;
        if (result >= 0) result = sd_bus_call(bus, call.get(), callTimeoutMicroseconds, &callError, &reply);
        const SdBusMessageHandle ownedReply(reply);
        int fd = -1;
        if (result >= 0) result = sd_bus_message_read(reply, "h", &fd);
        if (result < 0) {
            error = "OpenPipeWireRemote failed: " + sdBusErrorText(callError, result);
            return;
        }
        // The reply owns its descriptor.
        descriptor.reset(::fcntl(fd, F_DUPFD_CLOEXEC, 3));
        if (!descriptor) error = "the PipeWire descriptor cannot be kept";
    });
    if (!ran && error.empty()) error = "the session bus is not reachable";
    return descriptor;
}

bool DesktopPortalSession::notify(const char* method, std::function<int(sd_bus_message*)> append,
                                  uint32_t device) {
    {
        std::lock_guard lock(mutex_);
        if (snapshot_.state != State::running || !(snapshot_.devices & device)) return false;
        if (queuedInputCalls_ >= maxQueuedInputCalls) return false;
        ++queuedInputCalls_;
    }
    bus_.post([self = this, method, append = std::move(append)](sd_bus* bus) mutable {
        if (!bus) {
            std::lock_guard lock(self->mutex_);
            --self->queuedInputCalls_;
            return;
        }
        self->inputCalls_.push_back({method, std::move(append)});
        self->sendNextInput(bus);
    });
    return true;
}

void DesktopPortalSession::sendNextInput(sd_bus* bus) {
    // One call at a time: the portal answers its calls on several threads, and a button's
    // release overtaking its press would leave the button held.
    while (!inputInFlight_ && !inputCalls_.empty()) {
        InputCall next = std::move(inputCalls_.front());
        inputCalls_.pop_front();
        std::string path;
        {
            std::lock_guard lock(mutex_);
            path = snapshot_.state == State::running ? sessionPath_ : std::string();
        }
        sd_bus_message* created = nullptr;
        int result = path.empty() ? -ENOTCONN
                                  : sd_bus_message_new_method_call(bus, &created, portalService, portalPath,
                                                                   remoteDesktopInterface, next.method);
        const SdBusMessageHandle call(created);
        if (result >= 0) result = sd_bus_message_append(call.get(), "oa{sv}", path.c_str(), 0);
        if (result >= 0) result = next.append(call.get());
        if (result >= 0) {
            result = sd_bus_call_async(
                bus, nullptr, call.get(),
                [](sd_bus_message* reply, void* data, sd_bus_error*) {
                    auto* self = static_cast<DesktopPortalSession*>(data);
                    self->inputInFlight_ = false;
                    {
                        std::lock_guard lock(self->mutex_);
                        --self->queuedInputCalls_;
                    }
                    self->sendNextInput(sd_bus_message_get_bus(reply));
                    return 0;
                },
                this, callTimeoutMicroseconds);
        }
        if (result >= 0) {
            inputInFlight_ = true;
        } else {
            std::lock_guard lock(mutex_);
            --queuedInputCalls_;
        }
    }
}

bool DesktopPortalSession::pointerMotionAbsolute(double x, double y) {
    uint32_t node = 0;
    {
        std::lock_guard lock(mutex_);
        if (!snapshot_.stream) return false;
        node = snapshot_.stream->nodeID;
    }
    return notify(
        "NotifyPointerMotionAbsolute",
        [node, x, y](sd_bus_message* m) { return sd_bus_message_append(m, "udd", node, x, y); },
        pointerDevice);
}

bool DesktopPortalSession::pointerButton(int32_t evdevButton, bool pressed) {
    return notify(
        "NotifyPointerButton",
        [evdevButton, pressed](sd_bus_message* m) {
            return sd_bus_message_append(m, "iu", evdevButton, pressed ? 1u : 0u);
        },
        pointerDevice);
}

bool DesktopPortalSession::pointerAxisDiscrete(int32_t steps) {
    return notify(
        "NotifyPointerAxisDiscrete",
        [steps](sd_bus_message* m) { return sd_bus_message_append(m, "ui", verticalAxis, steps); },
        pointerDevice);
}

bool DesktopPortalSession::keyboardKeycode(int32_t evdevKeyCode, bool pressed) {
    return notify(
        "NotifyKeyboardKeycode",
        [evdevKeyCode, pressed](sd_bus_message* m) {
            return sd_bus_message_append(m, "iu", evdevKeyCode, pressed ? 1u : 0u);
        },
        keyboardDevice);
}

std::optional<std::string> DesktopPortalSession::readToken() const {
    if (options_.tokenPath.empty()) return std::nullopt;
    auto contents = readFile(options_.tokenPath, 4096);
    if (!contents) return std::nullopt;
    while (!contents->empty() && (contents->back() == '\n' || contents->back() == ' ')) contents->pop_back();
    if (contents->empty()) return std::nullopt;
    return contents;
}

void DesktopPortalSession::storeToken(const std::string& token) {
    if (options_.tokenPath.empty()) return;
    // The token lets the desktop share the screen again without asking: the user's alone.
    if (createDirectories(parentPath(options_.tokenPath), 0700)) return;
    writeFileAtomically(options_.tokenPath, token.empty() ? std::string() : token + "\n", 0600);
}

void DesktopPortalSession::forgetToken() {
    if (!options_.tokenPath.empty()) removeFile(options_.tokenPath);
    std::lock_guard lock(mutex_);
    snapshot_.tokenStored = false;
    snapshot_.grantedBefore = false;
}

}  // namespace kavro::platform
