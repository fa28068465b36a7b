#include "platform/linux/systemd/LogindLifecycleMonitor.h"

#include <systemd/sd-bus.h>
#include <systemd/sd-login.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

#include "base/CFree.h"

namespace kavro::platform {

namespace {

constexpr const char* loginService = "org.freedesktop.login1";
constexpr const char* sessionInterface = "org.freedesktop.login1.Session";
constexpr const char* busService = "org.freedesktop.DBus";

// A malloc'd list of malloc'd texts, as sd_bus_message_read_strv hands it out.
void freeTextList(char** list) {
    for (char** text = list; *text; ++text) std::free(*text);
    std::free(list);
}

std::string findSessionID() {
    if (auto id = mallocTextFrom([](char** text) { return sd_pid_get_session(0, text); })) return *id;
    if (auto id = mallocTextFrom([](char** text) { return sd_uid_get_display(getuid(), text); })) return *id;
    return mallocTextFrom([](char** text) { return sd_seat_get_active("seat0", text, nullptr); })
        .value_or("");
}

}  // namespace

// Lives as long as the monitor's bus thread; every field below the handler is
// touched on that thread only.
struct LogindLifecycleMonitor::State {
    std::function<void(Event)> handler;
    std::string sessionPath;
    std::string owner;  // unique name of the login manager, empty while unknown
    bool locked = false;
    bool seeded = false;

    bool fromOwner(sd_bus_message* message) const {
        const char* sender = sd_bus_message_get_sender(message);
        return sender && !owner.empty() && owner == sender;
    }

    void applyLocked(bool value) {
        if (value == locked) return;
        locked = value;
        handler(value ? Event::sessionLocked : Event::sessionUnlocked);
    }

    static int onLockedHint(sd_bus_message* reply, void* userdata, sd_bus_error*) {
        auto* state = static_cast<State*>(userdata);
        if (sd_bus_message_is_method_error(reply, nullptr) || !state->fromOwner(reply)) return 0;
        int value = 0;
        if (sd_bus_message_read(reply, "v", "b", &value) < 0) return 0;
        if (!state->seeded) {
            // The state found at the first answer is the starting point, not a change.
            state->seeded = true;
            state->locked = value != 0;
            return 0;
        }
        state->applyLocked(value != 0);
        return 0;
    }

    void requestLockedHint(sd_bus* bus) {
        if (sessionPath.empty()) return;
        sd_bus_call_method_async(bus, nullptr, loginService, sessionPath.c_str(),
                                 "org.freedesktop.DBus.Properties", "Get", &State::onLockedHint, this, "ss",
                                 sessionInterface, "LockedHint");
    }

    static int onNameOwner(sd_bus_message* reply, void* userdata, sd_bus_error*) {
        auto* state = static_cast<State*>(userdata);
        const char* name = nullptr;
        if (sd_bus_message_is_method_error(reply, nullptr) || sd_bus_message_read(reply, "s", &name) < 0) {
            return 0;
        }
        state->owner = name;
        state->requestLockedHint(sd_bus_message_get_bus(reply));
        return 0;
    }

    static int onNameOwnerChanged(sd_bus_message* message, void* userdata, sd_bus_error*) {
        auto* state = static_cast<State*>(userdata);
        const char* sender = sd_bus_message_get_sender(message);
        const char *name = nullptr, *oldOwner = nullptr, *newOwner = nullptr;
        if (!sender || std::strcmp(sender, busService) != 0 ||
            sd_bus_message_read(message, "sss", &name, &oldOwner, &newOwner) < 0 ||
            std::strcmp(name, loginService) != 0) {
            return 0;
        }
        state->owner = newOwner;
        if (!state->owner.empty()) state->requestLockedHint(sd_bus_message_get_bus(message));
        return 0;
    }

    static int onPrepareForSleep(sd_bus_message* message, void* userdata, sd_bus_error*) {
        auto* state = static_cast<State*>(userdata);
        int sleeping = 0;
        if (!state->fromOwner(message) || sd_bus_message_read(message, "b", &sleeping) < 0) return 0;
        state->handler(sleeping ? Event::willSleep : Event::didWake);
        return 0;
    }

    // Only the start of a shutdown is reported; logind sends false when one is cancelled.
    static int onPrepareForShutdown(sd_bus_message* message, void* userdata, sd_bus_error*) {
        auto* state = static_cast<State*>(userdata);
        int shuttingDown = 0;
        if (!state->fromOwner(message) || sd_bus_message_read(message, "b", &shuttingDown) < 0) return 0;
        if (shuttingDown) state->handler(Event::willPowerOff);
        return 0;
    }

    static int onLock(sd_bus_message* message, void* userdata, sd_bus_error*) {
        auto* state = static_cast<State*>(userdata);
        if (state->fromOwner(message)) state->applyLocked(true);
        return 0;
    }

    static int onUnlock(sd_bus_message* message, void* userdata, sd_bus_error*) {
        auto* state = static_cast<State*>(userdata);
        if (state->fromOwner(message)) state->applyLocked(false);
        return 0;
    }

    static int onPropertiesChanged(sd_bus_message* message, void* userdata, sd_bus_error*) {
        auto* state = static_cast<State*>(userdata);
        const char* interface = nullptr;
        if (!state->fromOwner(message) || sd_bus_message_read(message, "s", &interface) < 0 ||
            std::strcmp(interface, sessionInterface) != 0) {
            return 0;
        }
        if (sd_bus_message_enter_container(message, 'a', "{sv}") < 0) return 0;
        while (sd_bus_message_enter_container(message, 'e', "sv") > 0) {
            const char* key = nullptr;
            if (sd_bus_message_read(message, "s", &key) < 0) return 0;
            int value = 0;
            if (std::strcmp(key, "LockedHint") == 0 && sd_bus_message_read(message, "v", "b", &value) >= 0) {
                state->applyLocked(value != 0);
            } else if (std::strcmp(key, "Active") == 0 &&
                       sd_bus_message_read(message, "v", "b", &value) >= 0) {
                // Another session took the seat (a user switch, or the greeter).
                if (!value) state->handler(Event::sessionLeftConsole);
            } else if (sd_bus_message_skip(message, "v") < 0) {
                return 0;
            }
            if (sd_bus_message_exit_container(message) < 0) return 0;
        }
        if (sd_bus_message_exit_container(message) < 0) return 0;
        char** names = nullptr;
        const int read = sd_bus_message_read_strv(message, &names);
        const CHandle<char*, freeTextList> invalidated(names);
        if (read < 0) return 0;
        bool reread = false;
        for (char** name = invalidated.get(); name && *name; ++name) {
            reread = reread || std::strcmp(*name, "LockedHint") == 0;
        }
        if (reread) state->requestLockedHint(sd_bus_message_get_bus(message));
        return 0;
    }

    bool setUp(sd_bus* bus) {
        owner.clear();
        const std::string ownerRule =
            "type='signal',sender='org.freedesktop.DBus',path='/org/freedesktop/DBus',"
            "interface='org.freedesktop.DBus',member='NameOwnerChanged',arg0='org.freedesktop.login1'";
        if (sd_bus_add_match(bus, nullptr, ownerRule.c_str(), &State::onNameOwnerChanged, this) < 0 ||
            sd_bus_match_signal(bus, nullptr, loginService, "/org/freedesktop/login1",
                                "org.freedesktop.login1.Manager", "PrepareForSleep",
                                &State::onPrepareForSleep, this) < 0 ||
            sd_bus_match_signal(bus, nullptr, loginService, "/org/freedesktop/login1",
                                "org.freedesktop.login1.Manager", "PrepareForShutdown",
                                &State::onPrepareForShutdown, this) < 0) {
            return false;
        }
        if (!sessionPath.empty()) {
            const std::string propertiesRule =
                "type='signal',sender='org.freedesktop.login1',path='" + sessionPath +
                "',interface='org.freedesktop.DBus.Properties',"
                "member='PropertiesChanged',arg0='org.freedesktop.login1.Session'";
            if (sd_bus_match_signal(bus, nullptr, loginService, sessionPath.c_str(), sessionInterface, "Lock",
                                    &State::onLock, this) < 0 ||
                sd_bus_match_signal(bus, nullptr, loginService, sessionPath.c_str(), sessionInterface,
                                    "Unlock", &State::onUnlock, this) < 0 ||
                sd_bus_add_match(bus, nullptr, propertiesRule.c_str(), &State::onPropertiesChanged, this) <
                    0) {
                return false;
            }
        }
        return sd_bus_call_method_async(bus, nullptr, busService, "/org/freedesktop/DBus", busService,
                                        "GetNameOwner", &State::onNameOwner, this, "s", loginService) >= 0;
    }
};

std::string logindSessionPath(const std::string& sessionID) {
    if (sessionID.empty()) return {};
    return mallocTextFrom([&](char** path) {
               return sd_bus_path_encode("/org/freedesktop/login1/session", sessionID.c_str(), path);
           })
        .value_or("");
}

LogindLifecycleMonitor::LogindLifecycleMonitor(Options options, std::function<void(Event)> handler)
    : state_(std::make_shared<State>()) {
    sessionPath_ = logindSessionPath(options.sessionID.empty() ? findSessionID() : options.sessionID);
    state_->handler = std::move(handler);
    state_->sessionPath = sessionPath_;
    SdBusThread::Options busOptions;
    busOptions.kind = SdBusThread::BusKind::system;
    busOptions.address = options.busAddress;
    busOptions.reconnectSeconds = options.reconnectSeconds;
    thread_ = std::make_unique<SdBusThread>(busOptions,
                                            [state = state_](sd_bus* bus) { return state->setUp(bus); });
}

LogindLifecycleMonitor::~LogindLifecycleMonitor() {
    stop();
}

void LogindLifecycleMonitor::start() {
    thread_->start();
}

void LogindLifecycleMonitor::stop() {
    thread_->stop();
}

}  // namespace kavro::platform
