// A stand-in desktop portal on a private bus: org.freedesktop.portal.Desktop
// with RemoteDesktop (of a chosen version) and ScreenCast, answering every
// request at once as a person who shares would (one 1280x720 monitor, keyboard
// and pointer, or the monitor alone without remote interaction) or declines.
// Where the version keeps grants (2 and later) each start asked to persist
// hands out a new restore token; version 1 refuses a token in a remote desktop
// session as the older portal does. Records each call with its options (a
// session's Close too); the desktop's side can close the running session.
#pragma once

#include <systemd/sd-bus.h>

#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/linux/freedesktop/SdBusThread.h"

namespace kavro::test {

class FakeDesktopPortal {
  public:
    struct Call {
        std::string method;
        // The a{sv} options, each value as text (numbers in decimal, booleans as 0/1).
        std::map<std::string, std::string> options;
    };

    FakeDesktopPortal(const std::string& busAddress, uint32_t remoteDesktopVersion);
    ~FakeDesktopPortal();

    bool isReady() const { return ready_; }
    // The person's answer in the dialog from now on (at Start): shares (true) or declines.
    void setSharing(bool shares);
    // Whether the person allows remote interaction when sharing from now on (keyboard and pointer).
    void setRemoteInteraction(bool allowed);
    // Waits until a call of the method was made `count` times; returns every call so far.
    std::vector<Call> waitForCalls(const std::string& method, size_t count, double timeoutSeconds = 10);
    // The desktop ends the last session it started (its Closed signal).
    void closeSession();

  private:
    static int createSession(sd_bus_message* call, void* userdata, sd_bus_error* error);
    static int selectDevices(sd_bus_message* call, void* userdata, sd_bus_error* error);
    static int selectSources(sd_bus_message* call, void* userdata, sd_bus_error* error);
    static int start(sd_bus_message* call, void* userdata, sd_bus_error* error);
    static int closeSession(sd_bus_message* call, void* userdata, sd_bus_error* error);
    // A descriptor that stands for the PipeWire remote.
    static int openPipeWireRemote(sd_bus_message* call, void* userdata, sd_bus_error* error);
    static int remoteDesktopVersion(sd_bus*, const char*, const char*, const char*, sd_bus_message* reply,
                                    void* userdata, sd_bus_error*);
    static int screenCastVersion(sd_bus*, const char*, const char*, const char*, sd_bus_message* reply,
                                 void* userdata, sd_bus_error*);
    // Records the call and answers it with its request's path, then the request's Response.
    int answer(sd_bus_message* call, bool hasSession, sd_bus_error* error);

    const uint32_t remoteDesktopVersion_;
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<Call> calls_;
    bool shares_ = true;
    bool remoteInteraction_ = true;
    bool persistAsked_ = false;
    uint32_t sessions_ = 0;
    uint32_t tokens_ = 0;
    std::string sessionPath_;
    bool ready_ = false;
    std::unique_ptr<platform::SdBusThread> thread_;
};

}  // namespace kavro::test
