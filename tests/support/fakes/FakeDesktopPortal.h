// A stand-in desktop portal on a private bus: org.freedesktop.portal.Desktop
// with RemoteDesktop (of a chosen version) and ScreenCast, answering every
// request at once as a person who shares would (one 1280x720 monitor, keyboard
// and pointer, or the monitor alone without remote interaction) or declines.
// Where the version keeps grants (2 and later) each start asked to persist
// hands out a new restore token; version 1 refuses a token in a remote desktop
// session as the older portal does. A request may also be refused, fail as a
// call, or never be answered (until the client closes it), and Start may share
// a monitor without a size. Records each call with its options (a session's and
// a request's Close too) and keeps account of the sessions it holds open; the
// desktop's side can close the running session. The input calls are recorded
// and answered at once, held until released, or refused as a portal that no
// longer knows the session refuses them. Ending the object takes the portal's
// name off the bus, as when its process dies.
#pragma once

#include <systemd/sd-bus.h>

#include <condition_variable>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "platform/linux/freedesktop/SdBusThread.h"

namespace kavro::test {

class FakeDesktopPortal {
  public:
    struct Call {
        std::string method;
        // The a{sv} options, each value as text (numbers in decimal, booleans as 0/1); an input
        // call's arguments under their names ("keycode", "button", "state", "x", "y", "steps"); a
        // Close under "path".
        std::map<std::string, std::string> options;
    };
    // How a request (CreateSession, SelectDevices, SelectSources, Start) is answered from now on.
    enum class Answer {
        grant,          // as the person who shares (Start: as setSharing says)
        refuse,         // its Response says the desktop refused (2)
        fail,           // the call itself fails
        never,          // no Response until the client closes the request
        sizelessStart,  // Start only: a monitor without a size
    };
    // How the input calls are answered from now on.
    enum class InputAnswer { atOnce, held, invalidSession };

    FakeDesktopPortal(const std::string& busAddress, uint32_t remoteDesktopVersion);
    ~FakeDesktopPortal();

    bool isReady() const { return ready_; }
    // The unique name of the portal's connection.
    std::string busName();
    // The person's answer in the dialog from now on (at Start): shares (true) or declines.
    void setSharing(bool shares);
    // Whether the person allows remote interaction when sharing from now on (keyboard and pointer).
    void setRemoteInteraction(bool allowed);
    void setAnswer(const std::string& method, Answer answer);
    void setInputAnswer(InputAnswer answer);
    // Answers the held input calls, in order.
    void releaseInput();
    size_t heldInputCalls();
    // Waits until a call of the method was made `count` times; returns every call so far.
    std::vector<Call> waitForCalls(const std::string& method, size_t count, double timeoutSeconds = 10);
    // The sessions created and not closed (by the client or the desktop).
    std::set<std::string> openSessions();
    // The path of the last session created.
    std::string sessionPath();
    // The paths of the CreateSession requests left without an answer.
    std::vector<std::string> unansweredRequests();
    // The desktop ends the last session it started (its Closed signal).
    void closeSession();

  private:
    static int createSession(sd_bus_message* call, void* userdata, sd_bus_error* error);
    static int selectDevices(sd_bus_message* call, void* userdata, sd_bus_error* error);
    static int selectSources(sd_bus_message* call, void* userdata, sd_bus_error* error);
    static int start(sd_bus_message* call, void* userdata, sd_bus_error* error);
    static int closeSession(sd_bus_message* call, void* userdata, sd_bus_error* error);
    static int closeRequest(sd_bus_message* call, void* userdata, sd_bus_error* error);
    static int input(sd_bus_message* call, void* userdata, sd_bus_error* error);
    // A descriptor that stands for the PipeWire remote.
    static int openPipeWireRemote(sd_bus_message* call, void* userdata, sd_bus_error* error);
    static int remoteDesktopVersion(sd_bus*, const char*, const char*, const char*, sd_bus_message* reply,
                                    void* userdata, sd_bus_error*);
    static int screenCastVersion(sd_bus*, const char*, const char*, const char*, sd_bus_message* reply,
                                 void* userdata, sd_bus_error*);
    // Records the call and answers it with its request's path, then the request's Response.
    int answer(sd_bus_message* call, bool hasSession, sd_bus_error* error);
    void record(Call call);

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
    std::set<std::string> openSessions_;
    // A CreateSession never answered: its request's path and the session it would make.
    std::map<std::string, std::string> unansweredSessions_;
    std::map<std::string, Answer> answers_;
    InputAnswer inputAnswer_ = InputAnswer::atOnce;
    std::deque<sd_bus_message*> heldInput_;
    bool ready_ = false;
    std::unique_ptr<platform::SdBusThread> thread_;
};

}  // namespace kavro::test
