#include "platform/linux/wayland/DesktopPortalSession.h"

#include <fcntl.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <type_traits>
#include <utility>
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
constexpr const char* busService = "org.freedesktop.DBus";
constexpr const char* busPath = "/org/freedesktop/DBus";
constexpr uint64_t callTimeoutMicroseconds = 5'000'000;
// A portal started by the bus for a request may take a while to come up.
constexpr uint64_t portalStartTimeoutMicroseconds = 15'000'000;
constexpr const char* reportTag = "PORTAL";
// The one end that is no failure.
constexpr const char* closedHereReason = "closed by this process";
constexpr const char* inputReportTag = "INPUT][PORTAL";
constexpr double inputReportIntervalSeconds = 2.0;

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

SlotHandle installed(int result, sd_bus_slot* slot, MessageHandler* owned) {
    if (result < 0) {
        delete owned;
        return nullptr;
    }
    sd_bus_slot_set_destroy_callback(slot, destroyHandler);
    return SlotHandle(slot);
}

// A signal from `sender` (a unique name: anybody else may send a signal of the same shape).
SlotHandle matchSignal(sd_bus* bus, const std::string& sender, const std::string& path, const char* interface,
                       const char* member, MessageHandler handler) {
    auto* owned = new MessageHandler(std::move(handler));
    sd_bus_slot* slot = nullptr;
    const int result = sd_bus_match_signal(bus, &slot, sender.c_str(), path.c_str(), interface, member,
                                           dispatchMessage, owned);
    return installed(result, slot, owned);
}

// The bus's news of the portal's name changing hands.
SlotHandle matchPortalOwner(sd_bus* bus, MessageHandler handler) {
    auto* owned = new MessageHandler(std::move(handler));
    sd_bus_slot* slot = nullptr;
    const std::string rule = std::string("type='signal',sender='") + busService + "',path='" + busPath +
                             "',interface='" + busService + "',member='NameOwnerChanged',arg0='" +
                             portalService + "'";
    const int result = sd_bus_add_match(bus, &slot, rule.c_str(), dispatchMessage, owned);
    return installed(result, slot, owned);
}

// The unique name that owns the portal's well-known name; empty with the reason when none does.
std::string nameOwner(sd_bus* bus, std::string& error) {
    sd_bus_error callError = SD_BUS_ERROR_NULL;
    const SdBusErrorRelease releaseError(&callError);
    sd_bus_message* reply = nullptr;
    int result = sd_bus_call_method(bus, busService, busPath, busService, "GetNameOwner", &callError, &reply,
                                    "s", portalService);
    const SdBusMessageHandle ownedReply(reply);
    const char* owner = nullptr;
    if (result >= 0) result = sd_bus_message_read(reply, "s", &owner);
    if (result < 0 || !owner) {
        error = sdBusErrorText(callError, result);
        return {};
    }
    return owner;
}

// What an error from the portal says about the session: gone with the portal, or unknown to it.
bool meansSessionGone(const sd_bus_error& error) {
    if (sd_bus_error_has_name(&error, SD_BUS_ERROR_SERVICE_UNKNOWN) ||
        sd_bus_error_has_name(&error, SD_BUS_ERROR_NAME_HAS_NO_OWNER) ||
        sd_bus_error_has_name(&error, SD_BUS_ERROR_UNKNOWN_OBJECT)) {
        return true;
    }
    std::string message = error.message ? error.message : "";
    std::transform(message.begin(), message.end(), message.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return message.find("invalid session") != std::string::npos;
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

Subscription observePortalSession(const std::shared_ptr<DesktopPortalSession>& portal,
                                  std::function<void()> changed) {
    const uint64_t id = portal->addObserver(
        [changed = std::move(changed)](const DesktopPortalSession::Snapshot&) { changed(); });
    return Subscription([weak = std::weak_ptr<DesktopPortalSession>(portal), id] {
        if (auto live = weak.lock()) live->removeObserver(id);
    });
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

void DesktopPortalSession::report(ReportLevel level, const std::string& message) const {
    platform::report(options_.reporter, level, reportTag, message);
}

bool DesktopPortalSession::setUp(sd_bus* bus) {
    const char* unique = nullptr;
    if (sd_bus_get_unique_name(bus, &unique) < 0 || !unique) return false;
    std::string token = unique[0] == ':' ? unique + 1 : unique;
    for (char& c : token) {
        if (c == '.') c = '_';
    }
    // Watched before the portal is asked anything, so no change of hands is missed.
    ownerMatch_ = matchPortalOwner(bus, [this](sd_bus_message* message) {
        const char* name = nullptr;
        const char* oldOwner = nullptr;
        const char* newOwner = nullptr;
        if (sd_bus_message_read(message, "sss", &name, &oldOwner, &newOwner) < 0) return;
        portalOwnerChanged(sd_bus_message_get_bus(message), oldOwner ? oldOwner : "",
                           newOwner ? newOwner : "");
    });
    if (!ownerMatch_) return false;
    // Read through the well-known name, which starts the portal where the bus can.
    uint32_t version = 0;
    const bool hasRemoteDesktop =
        sd_bus_get_property_trivial(bus, portalService, portalPath, remoteDesktopInterface, "version",
                                    nullptr, 'u', &version) >= 0;
    // A portal session lives on the connection that made it: a new connection has none, and
    // the input calls of the old one went with it.
    requests_.clear();
    closedMatch_.reset();
    std::string ownerError;
    portalOwner_ = nameOwner(bus, ownerError);
    askWhenPortalBack_ = false;
    uint64_t serial = 0;
    bool hadSession = false;
    {
        std::lock_guard lock(mutex_);
        waitingInput_.clear();
        inputInFlight_ = false;
        uniqueNameToken_ = token;
        // Version 2 added keeping the remote interaction grant with the restore token.
        if (hasRemoteDesktop) snapshot_.remoteInteractionPersists = version >= 2;
        hadSession = snapshot_.state == State::starting || snapshot_.state == State::running;
        serial = snapshot_.serial;
    }
    if (hadSession) end(bus, "the session bus connection was lost", true, serial);
    report(ReportLevel::info,
           "connected bus_name=" + std::string(unique) +
               " portal=" + (portalOwner_.empty() ? "none (" + ownerError + ")" : portalOwner_) +
               " remote_desktop_version=" + (hasRemoteDesktop ? std::to_string(version) : "-"));
    publish();
    return true;
}

void DesktopPortalSession::portalOwnerChanged(sd_bus* bus, const std::string& oldOwner,
                                              const std::string& newOwner) {
    // The process that served the session is gone (or gave the name away): its sessions and
    // requests went with it.
    if (!portalOwner_.empty() && newOwner != portalOwner_) {
        const std::string gone = portalOwner_;
        portalOwner_.clear();
        uint64_t serial = 0;
        State state = State::idle;
        {
            std::lock_guard lock(mutex_);
            serial = snapshot_.serial;
            state = snapshot_.state;
        }
        const bool hadSession = state == State::starting || state == State::running;
        report(ReportLevel::warning,
               "desktop portal went away owner=" + gone + " share=" + rawText(state) +
                   (hadSession ? " action=end-share-and-ask-again-when-back" : " action=none"));
        if (hadSession) {
            askWhenPortalBack_ = true;
            end(bus, "the desktop portal went away", true, serial);
        }
    }
    if (newOwner.empty() || newOwner == portalOwner_) return;
    portalOwner_ = newOwner;
    const bool ask = std::exchange(askWhenPortalBack_, false);
    report(ReportLevel::info, "desktop portal is here owner=" + newOwner +
                                  " previous=" + (oldOwner.empty() ? "-" : oldOwner) +
                                  " action=" + (ask ? "ask-again" : "none"));
    if (ask) begin(bus, "the desktop portal is back");
}

std::string DesktopPortalSession::portalOwner(sd_bus* bus, std::string& error) {
    if (!portalOwner_.empty()) return portalOwner_;
    std::string owner = nameOwner(bus, error);
    if (owner.empty()) {
        // Started by the bus where it can (as any call to the name would): asked by a request,
        // that is what the person wants.
        sd_bus_error callError = SD_BUS_ERROR_NULL;
        const SdBusErrorRelease releaseError(&callError);
        sd_bus_message* created = nullptr;
        int result = sd_bus_message_new_method_call(bus, &created, busService, busPath, busService,
                                                    "StartServiceByName");
        const SdBusMessageHandle call(created);
        if (result >= 0) result = sd_bus_message_append(call.get(), "su", portalService, 0u);
        sd_bus_message* reply = nullptr;
        if (result >= 0)
            result = sd_bus_call(bus, call.get(), portalStartTimeoutMicroseconds, &callError, &reply);
        const SdBusMessageHandle ownedReply(reply);
        if (result < 0) {
            error = sdBusErrorText(callError, result);
            return {};
        }
        owner = nameOwner(bus, error);
        if (owner.empty()) return {};
    }
    // The bus's own news of it may still be on its way; it finds the owner known.
    report(ReportLevel::info, "desktop portal is here owner=" + owner + " previous=- action=none");
    portalOwner_ = owner;
    return owner;
}

void DesktopPortalSession::closeOnPortal(sd_bus* bus, const std::string& path, const char* interface) {
    if (!bus || portalOwner_.empty() || path.empty()) return;
    // No answer is awaited (a null callback sends it as needing none).
    const int result = sd_bus_call_method_async(bus, nullptr, portalOwner_.c_str(), path.c_str(), interface,
                                                "Close", nullptr, nullptr, "");
    if (result < 0) {
        report(ReportLevel::warning,
               std::string("close not sent path=") + path + " error=" + std::strerror(-result));
    }
}

DesktopPortalSession::Snapshot DesktopPortalSession::snapshot() const {
    std::lock_guard lock(mutex_);
    return snapshot_;
}

DesktopPortalSession::InputCounts DesktopPortalSession::inputCounts() const {
    std::lock_guard lock(mutex_);
    return inputCounts_;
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
    askWhenPortalBack_ = false;
    report(ReportLevel::info, "share requested serial=" + std::to_string(serial) + " reason=" + reason);
    publish();
    std::string error;
    if (portalOwner(bus, error).empty()) {
        // Asked again as soon as a portal is there.
        askWhenPortalBack_ = true;
        return end(bus, "the desktop portal is not running: " + error, false, serial);
    }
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
                if (!path) return end(bus, "the portal named no session", false, serial);
                {
                    std::lock_guard lock(mutex_);
                    sessionPath_ = *path;
                }
                closedMatch_ = matchSignal(bus, portalOwner_, *path, sessionInterface, "Closed",
                                           [this, serial](sd_bus_message* message) {
                                               end(sd_bus_message_get_bus(message),
                                                   "the desktop ended the screen share", true, serial);
                                           });
                selectDevices(bus, serial);
            });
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
            [this, serial](sd_bus* bus, sd_bus_message* results) { finishStart(bus, results, serial); });
}

void DesktopPortalSession::finishStart(sd_bus* bus, sd_bus_message* results, uint64_t serial) {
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
        return end(bus, "the desktop shared no monitor", false, serial);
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
    // The token itself is a secret: only whether one came.
    report(ReportLevel::info, "share started serial=" + std::to_string(serial) +
                                  " keyboard=" + ((devices & keyboardDevice) ? "1" : "0") +
                                  " pointer=" + ((devices & pointerDevice) ? "1" : "0") +
                                  " monitor=" + std::to_string(stream->width) + "x" +
                                  std::to_string(stream->height) + " node=" + std::to_string(stream->nodeID) +
                                  " token=" + (token ? "1" : "0"));
    publish();
}

void DesktopPortalSession::end(sd_bus* bus, const std::string& reason, bool elsewhere, uint64_t serial) {
    std::string path;
    size_t droppedInput = 0;
    {
        std::lock_guard lock(mutex_);
        if (snapshot_.serial != serial ||
            (snapshot_.state != State::starting && snapshot_.state != State::running)) {
            return;
        }
        path = sessionPath_;
        snapshot_.state = State::ended;
        snapshot_.devices = 0;
        snapshot_.stream.reset();
        snapshot_.endReason = reason;
        snapshot_.endedElsewhere = elsewhere;
        sessionPath_.clear();
        droppedInput = waitingInput_.size();
        waitingInput_.clear();
    }
    // Ended from this side, the portal lets go of what it holds: a started session keeps the
    // keyboard and pointer granted until it is closed, a request may still show its dialog.
    if (!elsewhere) {
        for (const auto& [requestPath, pending] : requests_)
            closeOnPortal(bus, requestPath, requestInterface);
        closeOnPortal(bus, path, sessionInterface);
    }
    // Signals of a session that ended are of no more use; a reply still on its way finds no request.
    requests_.clear();
    closedMatch_.reset();
    report(elsewhere || reason != closedHereReason ? ReportLevel::warning : ReportLevel::info,
           "share ended serial=" + std::to_string(serial) + " by=" + (elsewhere ? "desktop" : "kavro") +
               " reason=" + reason + " input_dropped=" + std::to_string(droppedInput));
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
    if (portalOwner_.empty()) {
        end(bus, std::string(method) + " not sent: the desktop portal went away", true, serial);
        return false;
    }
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
        bus, portalOwner_, path, requestInterface, "Response",
        [self = this, serial, path, what, onSuccess = std::move(onSuccess)](sd_bus_message* message) {
            uint32_t response = 2;
            const bool read = sd_bus_message_read(message, "u", &response) >= 0;
            sd_bus* bus = sd_bus_message_get_bus(message);
            // The request's slot goes now; what it owns was copied for this call.
            self->requests_.erase(path);
            if (!self->isCurrentStart(serial)) return;
            if (!read || response != 0) {
                if (response == responseCancelled) self->forgetToken();
                return self->end(bus,
                                 response == responseCancelled ? "the person declined the screen share"
                                                               : what + " was refused by the desktop",
                                 false, serial);
            }
            onSuccess(bus, message);
        });
    if (!pending->response) {
        end(bus, "the portal's answers cannot be awaited", false, serial);
        return false;
    }
    requests_[path] = std::move(pending);

    sd_bus_message* created = nullptr;
    int result = sd_bus_message_new_method_call(bus, &created, portalOwner_.c_str(), portalPath,
                                                call.interface, method);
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
        // The call never made a request of the portal's: nothing of it to close.
        requests_.erase(path);
        end(bus, std::string(method) + " failed: " + sdBusErrorText(error, result), false, serial);
        return false;
    }
    return true;
}

void DesktopPortalSession::close() {
    connect();
    bus_.post([self = this](sd_bus* bus) {
        uint64_t serial = 0;
        {
            std::lock_guard lock(self->mutex_);
            serial = self->snapshot_.serial;
        }
        self->end(bus, closedHereReason, false, serial);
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
        uint64_t serial = 0;
        {
            std::lock_guard lock(mutex_);
            if (snapshot_.state != State::running) {
                error = "the desktop's screen share is not running";
                return;
            }
            path = sessionPath_;
            serial = snapshot_.serial;
        }
        sd_bus_error callError = SD_BUS_ERROR_NULL;
        const SdBusErrorRelease releaseError(&callError);
        sd_bus_message* created = nullptr;
        int result = portalOwner_.empty()
                         ? -ENOTCONN
                         : sd_bus_message_new_method_call(bus, &created, portalOwner_.c_str(), portalPath,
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
            // A portal that no longer knows the session will never give it a picture again.
            if (portalOwner_.empty() || meansSessionGone(callError)) end(bus, error, true, serial);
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
                                  uint32_t device, InputKind kind) {
    bool post = false;
    {
        std::lock_guard lock(mutex_);
        if (snapshot_.state != State::running || !(snapshot_.devices & device)) return false;
        auto& waiting = waitingInput_;
        // Only the newest place of the pointer matters while it waits.
        if (kind == InputKind::motion && !waiting.empty() && waiting.back().kind == InputKind::motion) {
            waiting.back() = {method, std::move(append), kind};
            return true;
        }
        const size_t bound = kind == InputKind::release ? 2 * maxQueuedInputCalls : maxQueuedInputCalls;
        if (waiting.size() >= bound) {
            // Moves go first: anything but a move takes the place of the oldest one waiting.
            const auto move = kind == InputKind::motion
                                  ? waiting.end()
                                  : std::find_if(waiting.begin(), waiting.end(), [](const InputCall& call) {
                                        return call.kind == InputKind::motion;
                                    });
            if (move == waiting.end()) {
                const uint64_t refused = ++inputCounts_.refused;
                if (options_.reporter) {
                    options_.reporter->reportRateLimited(ReportLevel::error, inputReportTag,
                                                         std::string("input call refused method=") + method +
                                                             " waiting=" + std::to_string(waiting.size()) +
                                                             " refused=" + std::to_string(refused),
                                                         inputReportIntervalSeconds, "portal-input-refused");
                }
                return false;
            }
            waiting.erase(move);
            ++inputCounts_.droppedMoves;
        }
        waiting.push_back({method, std::move(append), kind});
        post = !std::exchange(drainPosted_, true);
    }
    if (post) {
        bus_.post([self = this](sd_bus* bus) {
            {
                std::lock_guard lock(self->mutex_);
                self->drainPosted_ = false;
                // Nobody serves the connection: what waits can never be sent.
                if (!bus) self->waitingInput_.clear();
            }
            if (bus) self->drainInput(bus);
        });
    }
    return true;
}

void DesktopPortalSession::drainInput(sd_bus* bus) {
    // One call at a time: the portal answers its calls on several threads, and a button's
    // release overtaking its press would leave the button held.
    for (;;) {
        InputCall next;
        std::string path;
        uint64_t serial = 0;
        {
            std::lock_guard lock(mutex_);
            if (inputInFlight_ || waitingInput_.empty()) return;
            next = std::move(waitingInput_.front());
            waitingInput_.pop_front();
            path = snapshot_.state == State::running ? sessionPath_ : std::string();
            serial = snapshot_.serial;
        }
        sd_bus_message* created = nullptr;
        int result = path.empty() || portalOwner_.empty()
                         ? -ENOTCONN
                         : sd_bus_message_new_method_call(bus, &created, portalOwner_.c_str(), portalPath,
                                                          remoteDesktopInterface, next.method);
        const SdBusMessageHandle call(created);
        if (result >= 0) result = sd_bus_message_append(call.get(), "oa{sv}", path.c_str(), 0);
        if (result >= 0) result = next.append(call.get());
        if (result >= 0) {
            result = sd_bus_call_async(
                bus, nullptr, call.get(),
                [](sd_bus_message* reply, void* data, sd_bus_error*) {
                    static_cast<DesktopPortalSession*>(data)->inputAnswered(sd_bus_message_get_bus(reply),
                                                                            reply);
                    return 0;
                },
                this, callTimeoutMicroseconds);
        }
        if (result >= 0) {
            std::lock_guard lock(mutex_);
            inputInFlight_ = true;
            inFlightMethod_ = next.method;
            inFlightSerial_ = serial;
            return;
        }
        inputFailed(bus, next.method, std::string("not sent: ") + std::strerror(-result), false);
    }
}

void DesktopPortalSession::inputAnswered(sd_bus* bus, sd_bus_message* reply) {
    std::string method;
    uint64_t serial = 0;
    {
        std::lock_guard lock(mutex_);
        inputInFlight_ = false;
        method = inFlightMethod_;
        serial = inFlightSerial_;
    }
    if (sd_bus_message_is_method_error(reply, nullptr)) {
        const sd_bus_error* error = sd_bus_message_get_error(reply);
        const bool gone = error && meansSessionGone(*error);
        inputFailed(bus, method, error ? sdBusErrorText(*error, -EIO) : std::string("error"), gone);
        if (gone) end(bus, "the desktop portal no longer knows the share (" + method + ")", true, serial);
    }
    drainInput(bus);
}

void DesktopPortalSession::inputFailed(sd_bus*, const std::string& method, const std::string& error,
                                       bool sessionGone) {
    uint64_t failed = 0;
    {
        std::lock_guard lock(mutex_);
        failed = ++inputCounts_.failed;
    }
    if (!options_.reporter) return;
    options_.reporter->reportRateLimited(ReportLevel::error, inputReportTag,
                                         "input call failed method=" + method + " error=" + error +
                                             " session_gone=" + (sessionGone ? "1" : "0") +
                                             " failed=" + std::to_string(failed),
                                         inputReportIntervalSeconds, "portal-input-failed");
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
        pointerDevice, InputKind::motion);
}

bool DesktopPortalSession::pointerButton(int32_t evdevButton, bool pressed) {
    return notify(
        "NotifyPointerButton",
        [evdevButton, pressed](sd_bus_message* m) {
            return sd_bus_message_append(m, "iu", evdevButton, pressed ? 1u : 0u);
        },
        pointerDevice, pressed ? InputKind::press : InputKind::release);
}

bool DesktopPortalSession::pointerAxisDiscrete(int32_t steps) {
    return notify(
        "NotifyPointerAxisDiscrete",
        [steps](sd_bus_message* m) { return sd_bus_message_append(m, "ui", verticalAxis, steps); },
        pointerDevice, InputKind::wheel);
}

bool DesktopPortalSession::keyboardKeycode(int32_t evdevKeyCode, bool pressed) {
    return notify(
        "NotifyKeyboardKeycode",
        [evdevKeyCode, pressed](sd_bus_message* m) {
            return sd_bus_message_append(m, "iu", evdevKeyCode, pressed ? 1u : 0u);
        },
        keyboardDevice, pressed ? InputKind::press : InputKind::release);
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
