// The desktop's portal session for remote control: one RemoteDesktop session
// with a ScreenCast source in it (a monitor, cursor hidden, kept with a restore
// token), so one dialog grants the picture, the keyboard and the pointer. It is
// begun once and serves the process's life until the desktop or the person ends
// it; each capture opens its own PipeWire descriptor within it. start() returns
// at once: the desktop may show its dialog, and observers hear the outcome. The
// bus is only connected once the session is wanted (a background role never is).
// The restore token of every start is kept in a file (0600) for the next one.
//
// The portal is one process on the bus: its well-known name is watched, every
// call goes to the process that owns it (so a call never starts a new portal
// behind the session's back) and only that process's signals are heard. When
// it goes away the session ends as when the desktop ends it; when it is back,
// a session that it took along is asked for again. Every end from this side
// closes what the portal holds (the session, a request still waiting).
//
// Every bus call runs on the session's own bus thread; the methods may be
// called from any thread. The thread's work never owns the session (its
// destructor stops the thread first), so it never ends on that thread.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "base/Observable.h"
#include "base/UniqueFd.h"
#include "platform/PlatformReporter.h"
#include "platform/linux/freedesktop/SdBusThread.h"

namespace kavro::platform {

class DesktopPortalSession {
  public:
    // The portal's device types.
    static constexpr uint32_t keyboardDevice = 1;
    static constexpr uint32_t pointerDevice = 2;
    // Input calls waiting for the bus thread. From this many on a move is refused, and anything
    // else takes the place of a waiting move; a press without a move to replace is refused, a
    // release is taken up to twice as many (a release refused would leave its key held).
    static constexpr size_t maxQueuedInputCalls = 512;

    enum class State { idle, starting, running, ended };

    // The monitor's stream: where it lies in the desktop's logical coordinates (those the pointer
    // is placed in), and its pictures' size in pixels once the stream has negotiated one.
    struct Stream {
        uint32_t nodeID = 0;
        int64_t x = 0;
        int64_t y = 0;
        int64_t width = 0;
        int64_t height = 0;
        int64_t pixelWidth = 0;
        int64_t pixelHeight = 0;
        bool operator==(const Stream&) const = default;
    };

    struct Snapshot {
        State state = State::idle;
        // Portal sessions begun in this process; each start counts one.
        uint64_t serial = 0;
        uint32_t devices = 0;
        std::optional<Stream> stream;
        // A restore token from an earlier start is stored.
        bool tokenStored = false;
        // A session started before (the person granted it), with or without a token.
        bool grantedBefore = false;
        // Why the last session ended (empty while none has), and whether the desktop or
        // the person ended it rather than this process.
        std::string endReason;
        bool endedElsewhere = false;
        // Whether the desktop keeps the remote interaction grant with the token; none until
        // the portal has been asked.
        std::optional<bool> remoteInteractionPersists;
        bool operator==(const Snapshot&) const = default;
    };

    // Input calls that did not reach the desktop, since the process started.
    struct InputCounts {
        uint64_t failed = 0;        // sent, and the portal answered with an error (or not at all)
        uint64_t refused = 0;       // not taken: too many waiting
        uint64_t droppedMoves = 0;  // waiting moves given up for a later call
        bool operator==(const InputCounts&) const = default;
    };

    struct Options {
        // Empty: this user's session bus.
        std::string busAddress;
        // The record of the last granted start and its restore token.
        std::string tokenPath;
        // Where the session's steps, ends and failures are told; none: nowhere.
        std::shared_ptr<PlatformReporter> reporter;
    };

    using Observer = std::function<void(const Snapshot&)>;

    static std::shared_ptr<DesktopPortalSession> create(Options options);
    ~DesktopPortalSession();
    DesktopPortalSession(const DesktopPortalSession&) = delete;
    DesktopPortalSession& operator=(const DesktopPortalSession&) = delete;

    // Connects to the session bus (on first use otherwise); nothing is asked of the portal yet.
    void connect();
    // Begins a portal session unless one is starting or running.
    void start(const std::string& reason);
    // Ends the running (or starting) session from this side.
    void close();
    Snapshot snapshot() const;
    InputCounts inputCounts() const;
    // The shared monitor's size as its stream last had it (the portal names it only at the start).
    void noteStreamSize(int64_t width, int64_t height);
    // A new descriptor of the running session's PipeWire remote; invalid with the reason. A portal
    // that no longer knows the session ends it.
    UniqueFd openPipeWireRemote(std::string& error);

    // Called on the bus thread after every change of the status.
    uint64_t addObserver(Observer observer);
    void removeObserver(uint64_t id);

    // Input, queued to the portal without waiting for it and sent one call after the other, each
    // once the previous one was answered. False when the running session has no such device or
    // the call was refused (see maxQueuedInputCalls). A call the portal refuses is counted and
    // reported; one refused because the portal no longer knows the session ends it.
    bool pointerMotionAbsolute(double x, double y);
    bool pointerButton(int32_t evdevButton, bool pressed);
    // Vertical wheel steps, positive towards the user (down), as the portal counts them.
    bool pointerAxisDiscrete(int32_t steps);
    bool keyboardKeycode(int32_t evdevKeyCode, bool pressed);

  private:
    struct Request;
    // One entry of a portal request's options.
    struct RequestOption {
        const char* key;
        std::variant<uint32_t, bool, std::string> value;
    };
    // A portal request: the session's path first where it is one of the session's, then an empty
    // parent window where the method takes one, then the options after the handle token.
    struct RequestCall {
        const char* interface;
        const char* method;
        bool inSession;
        bool parentWindow;
        std::vector<RequestOption> options;
    };
    enum class InputKind { motion, press, release, wheel };
    struct InputCall {
        const char* method;
        std::function<int(sd_bus_message*)> append;
        InputKind kind;
    };

    explicit DesktopPortalSession(Options options);
    bool setUp(sd_bus* bus);
    // Bus thread.
    void begin(sd_bus* bus, const std::string& reason);
    void selectSources(sd_bus* bus, uint64_t serial);
    void selectDevices(sd_bus* bus, uint64_t serial);
    void startSession(sd_bus* bus, uint64_t serial);
    void finishStart(sd_bus* bus, sd_bus_message* results, uint64_t serial);
    // `elsewhere`: the desktop (or the portal's going) ended it; otherwise the portal is told to
    // close the session and any request still waiting.
    void end(sd_bus* bus, const std::string& reason, bool elsewhere, uint64_t serial);
    bool isCurrentStart(uint64_t serial) const;
    // The portal's process, asked of the bus (and started by it) when not known yet; empty with the
    // reason when there is none.
    std::string portalOwner(sd_bus* bus, std::string& error);
    void portalOwnerChanged(sd_bus* bus, const std::string& oldOwner, const std::string& newOwner);
    // Tells the portal to close a session or a request, without waiting for its answer.
    void closeOnPortal(sd_bus* bus, const std::string& path, const char* interface);
    // Sends a portal request whose Response arrives later; false (after ending the start) when it could not
    // be sent.
    bool request(sd_bus* bus, uint64_t serial, const RequestCall& call,
                 std::function<void(sd_bus* bus, sd_bus_message* results)> onSuccess);
    static int appendOptions(sd_bus_message* message, const std::string& handle,
                             const std::vector<RequestOption>& options);
    std::string sessionPath() const;
    bool notify(const char* method, std::function<int(sd_bus_message*)> append, uint32_t device,
                InputKind kind);
    void drainInput(sd_bus* bus);
    void inputAnswered(sd_bus* bus, sd_bus_message* reply);
    void inputFailed(sd_bus* bus, const std::string& method, const std::string& error, bool sessionGone);
    void publish();
    void report(ReportLevel level, const std::string& message) const;
    std::optional<std::string> readToken() const;
    void storeToken(const std::string& token);
    void forgetToken();

    const Options options_;
    mutable std::mutex mutex_;
    Snapshot snapshot_;
    std::string sessionPath_;
    std::string uniqueNameToken_;  // the bus's unique name as the portal writes it in request paths
    uint64_t nextHandle_ = 0;
    std::map<uint64_t, Observer> observers_;
    uint64_t nextObserver_ = 0;
    // Input waiting for the bus thread, and whether one call is with the portal.
    std::deque<InputCall> waitingInput_;
    bool drainPosted_ = false;
    bool inputInFlight_ = false;
    InputCounts inputCounts_;
    // Bus thread only.
    std::map<std::string, std::unique_ptr<Request>> requests_;
    // The unique name of the portal's process; empty while none is known.
    std::string portalOwner_;
    // A session ended with the portal's process: asked for again once a portal is back.
    bool askWhenPortalBack_ = false;
    std::string inFlightMethod_;
    uint64_t inFlightSerial_ = 0;
    CHandle<sd_bus_slot, sd_bus_slot_unref> closedMatch_;
    CHandle<sd_bus_slot, sd_bus_slot_unref> ownerMatch_;
    std::once_flag connected_;
    SdBusThread bus_;
};

const char* rawText(DesktopPortalSession::State state);

// Calls `changed` after every change of the portal session's status (on its bus thread) until the
// subscription ends. Holds the session weakly.
Subscription observePortalSession(const std::shared_ptr<DesktopPortalSession>& portal,
                                  std::function<void()> changed);

}  // namespace kavro::platform
