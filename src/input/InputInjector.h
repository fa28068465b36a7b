// Turns the peer's input records into keyboard and pointer events on this
// machine: absolute positions mapped onto the main display, buttons with click
// counts, wheel steps, keys translated back through the key table, its own
// record of the keys and buttons it holds (from which every event's modifier
// flags come), and a release of all of them at once. Owned by the controlled
// input session, which starts and stops it with each session. All its work
// runs on its serial queue "com.kavro.input.injector"; records wait in a
// bounded queue of their own (fed from the input server's queue, which stops
// reading while it is full) and are taken one at a time, so a stop ends the
// work between two records. start and stop never wait for the queue; hooks
// are called there. In loginWindow mode the pointer's posts leave the queue
// for the login-window post queue (LoginWindowRoutes).
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>

#include "base/Executor.h"
#include "input/InputPacketQueue.h"
#include "input/LoginWindowEventPoster.h"
#include "input/LoginWindowInputBridge.h"
#include "model/EnumTraits.h"
#include "model/Geometry.h"
#include "model/InputPacket.h"
#include "model/SessionState.h"
#include "platform/InputEventPoster.h"

namespace kavro {

// normal: a logged-in user's desktop; loginWindow: the login-window helper,
// whose events go to the greeter through the routes given for that mode.
enum class InputInjectionMode { normal, loginWindow };

template <>
struct EnumTraits<InputInjectionMode> {
    static constexpr auto rawValues =
        enumTable<InputInjectionMode, std::string_view>({"normal", "loginwindow"});
};

// A left-button gesture as the drag-and-drop side follows it on the controlled machine.
struct InjectedDragGestureEvent {
    enum class Kind { leftDown, leftDragged, leftUp, cancelled };
    Kind kind = Kind::leftDown;
    Point point;         // global display points
    std::string reason;  // cancelled only

    bool operator==(const InjectedDragGestureEvent&) const = default;
};

// The login-window helper's ways into the login window. Keys go to the key
// bridge first; pointer moves, buttons, the wheel and the keys it refused go to
// the greeter's poster, one post at a time on the post queue, so a login window
// that stops answering delays only the posts behind it.
struct LoginWindowRoutes {
    std::shared_ptr<LoginWindowInputBridge> keyBridge;
    // Null: those events are dropped with the not-found line.
    std::shared_ptr<LoginWindowEventPoster> greeter;
    // Defaults: serial queues of the injector's own ("com.kavro.input.loginwindow.pidpost" and one
    // that only watches for stalled posts).
    std::shared_ptr<Executor> postQueue;
    std::shared_ptr<Executor> stallCheckQueue;
};

class InputInjector : public std::enable_shared_from_this<InputInjector> {
  public:
    using Hook = std::function<void()>;
    using DragGestureHook = std::function<void(const InjectedDragGestureEvent&)>;

    struct MouseClickTracker {
        double lastCompletedUptime = 0;
        Point lastCompletedPoint;
        int completedCount = 0;
        int activeCount = 0;
        double downUptime = 0;
        Point downPoint;
        bool dragged = false;

        bool operator==(const MouseClickTracker&) const = default;
    };

    // Mouse and wheel events carry it in their user-data word: "KAVROMOU".
    static constexpr uint64_t injectedEventTag = 0x4B4156524F4D4F55;
    static constexpr double clickDistanceThreshold = 6.0;
    static constexpr double minimumClickHoldLimitSeconds = 0.8;
    static constexpr double permissionWarningIntervalSeconds = 2.0;
    static constexpr double defaultDoubleClickIntervalSeconds = 0.5;
    static constexpr uint64_t loggedPacketCount = 12;
    static constexpr uint64_t loggedMoveInterval = 120;
    static constexpr uint64_t loginWindowLoggedPacketCount = 32;
    // Records waiting for the queue. Moves fold and go first; keys and buttons stay in order and
    // the producer waits for room (hasRoomFor), so the bound holds.
    static constexpr size_t maximumPendingRecords = 4096;
    // Records handled before the queue lets other work (a release, a start) in.
    static constexpr size_t recordsPerTurn = 64;
    // A wheel record moves at most this many notches: well beyond what one record of a real
    // wheel carries, far below what would keep the desktop busy.
    static constexpr int32_t maximumWheelLines = 20;
    static constexpr double wheelClampLogIntervalSeconds = 5.0;
    static constexpr double keyLogIntervalSeconds = 1.0;
    // A post to the login window not returned by then is reported (once until one returns).
    static constexpr double loginWindowPostStallSeconds = 0.75;
    // After a search found no login window, events are dropped without another search until then.
    static constexpr double loginWindowSearchIntervalSeconds = 1.0;

    // poster: where normal mode's events go. queue: where the work runs
    // (default: its own serial queue). loginWindow (loginWindow mode): the
    // greeter's poster stands in for poster.
    static std::shared_ptr<InputInjector> create(InputInjectionMode mode,
                                                 std::shared_ptr<platform::InputEventPoster> poster,
                                                 std::shared_ptr<Executor> queue = nullptr,
                                                 LoginWindowRoutes loginWindow = {});
    ~InputInjector();
    InputInjector(const InputInjector&) = delete;
    InputInjector& operator=(const InputInjector&) = delete;

    // Records of the generation are taken from now on; the queue releases what an
    // earlier generation still holds before it handles them.
    void start(SessionGeneration generation);
    // From any thread; records of another generation are dropped without a line.
    void enqueue(const InputPacket& packet, SessionGeneration generation);
    // Whether `records` more fit below the bound (any thread).
    bool hasRoomFor(size_t records);
    void releaseAll(const std::string& reason, SessionGeneration generation);
    // Drops the records still waiting, ends the work after the record being posted
    // and then releases everything held; returns at once.
    void stop(const std::string& reason);

    // Each waits for the queue; a new hook replaces the old one.
    void setPasteHotkeyHandler(Hook hook);
    void setRemoteDragAcknowledgementHandler(Hook hook);
    void setRemoteDragGestureHandler(DragGestureHook hook);

    InputInjectionMode mode() const { return mode_; }
    const std::shared_ptr<Executor>& queue() const { return queue_; }

    // Queue state, for tests on a manual queue.
    const std::set<uint16_t>& pressedKeys() const { return pressedKeys_; }
    const std::set<RemoteMouseButton>& pressedButtons() const { return pressedButtons_; }
    Point lastPoint() const { return lastPoint_; }
    bool remoteCapsLockOn() const { return remoteCapsLockOn_; }
    bool remoteNumLockOn() const { return remoteNumLockOn_; }
    std::optional<SessionGeneration> activeGeneration() const { return activeGeneration_; }
    double doubleClickInterval() const { return doubleClickInterval_; }
    // Events the poster refused since the injector was made (normal mode).
    uint64_t failedPosts() const { return failedPostCounter_; }
    size_t pendingCount();

    // Wheel notches of one record's delta: delta/120 toward zero, at least one notch for a
    // smaller non-zero delta, at most maximumWheelLines either way; the clamp is logged
    // (rate-limited). Queue only.
    int32_t wheelLines(int32_t delta);

  private:
    struct ClickResult {
        int count = 1;
        double intervalSeconds = -1;
        double distance = 0;
    };

    // Shared with the post queue and the stall checks, which may outlive the injector.
    struct LoginWindowPostState {
        std::mutex lock;
        uint64_t completedSequence = 0;
        bool stallLogged = false;
    };

    InputInjector(InputInjectionMode mode, std::shared_ptr<platform::InputEventPoster> poster,
                  std::shared_ptr<Executor> queue, LoginWindowRoutes loginWindow);
    template <typename Fn>
    void onQueue(Fn fn);  // asynchronously, holding the injector weakly
    // Posts a turn of the pending records unless one is on its way.
    void schedulePendingRecords();
    void handlePendingRecords();
    void startOnQueue(SessionGeneration generation);
    // The release of a stop: on the queue, or in the destructor when the queue never got to it.
    void finishStop(const std::string& reason);

    double uptime() const { return queue_->clock().uptime(); }
    bool isTrusted();
    void handlePacket(const InputPacket& packet);
    Point mapRemotePoint(int32_t x, int32_t y);
    void handleMouseMove(int32_t x, int32_t y);
    void handleMouseButton(int32_t button, bool down);
    ClickResult updateClickTracker(RemoteMouseButton button, bool down, Point point);
    void handleMouseWheel(int32_t x, int32_t y, int32_t delta);
    void handleKey(int32_t scanCode, int32_t virtualKey, int32_t flags);
    void handleCapsLockPress();
    void synchronizeCapsLock(const std::string& reason);
    void handleNumLockPress(int32_t flags);
    void handleSystemKey(int32_t code, int32_t value);
    void synchronizeKeyboardState(uint32_t word);
    void bringModifierInLine(uint16_t keyCode, bool wanted);
    void releasePressedInput(const std::string& reason);
    uint64_t modifierFlags() const;
    bool post(platform::InputEvent event);
    bool postKey(uint16_t keyCode, bool down, uint64_t flags);
    // True when the login-window bridge took the key event.
    bool postThroughLoginWindowBridge(const platform::InputEvent& event);
    // Hands the event to the post queue; false when there is no login window to take it.
    bool postToLoginWindow(const platform::InputEvent& event);
    // The login window's process id; 0 when there is none.
    int32_t resolveLoginWindowTarget(bool forceRefresh);
    void reportDragGesture(InjectedDragGestureEvent::Kind kind, Point point, const std::string& reason = {});

    const InputInjectionMode mode_;
    const std::shared_ptr<platform::InputEventPoster> poster_;
    const std::shared_ptr<Executor> queue_;
    const std::shared_ptr<LoginWindowInputBridge> loginWindowBridge_;
    const std::shared_ptr<LoginWindowEventPoster> loginWindowPoster_;
    const std::shared_ptr<Executor> loginWindowPostQueue_;
    const std::shared_ptr<Executor> loginWindowStallCheckQueue_;
    const std::shared_ptr<LoginWindowPostState> loginWindowPostState_;
    const double doubleClickInterval_;

    // Shared with enqueue's callers; start and stop set the generation taken.
    std::mutex pendingLock_;
    InputPacketQueue pendingRecords_{maximumPendingRecords, InputPacketQueue::Overflow::keepAllButMoves};
    std::optional<SessionGeneration> pendingGeneration_;
    bool pendingTurnPosted_ = false;
    int stopsPending_ = 0;
    std::string lastStopReason_;

    // Everything below: on the queue only.
    std::optional<SessionGeneration> activeGeneration_;
    std::set<uint16_t> pressedKeys_;
    std::set<RemoteMouseButton> pressedButtons_;
    Point lastPoint_;
    double lastPermissionWarningUptime_ = 0;
    uint64_t mouseMoveCounter_ = 0;
    uint64_t injectedPacketCounter_ = 0;
    uint64_t loginWindowPostSequence_ = 0;  // posts into the login window in this generation
    std::optional<double> loginWindowSearchFailedUptime_;
    // Keys and shortcuts of the generation, counted for the log in place of their codes.
    uint64_t keyEventCounter_ = 0;
    uint64_t unmappedKeyCounter_ = 0;
    uint64_t pasteShortcutCounter_ = 0;
    uint64_t copyShortcutCounter_ = 0;
    uint64_t failedPostCounter_ = 0;
    std::map<RemoteMouseButton, MouseClickTracker> clickTrackers_;
    Hook pasteHotkeyHandler_;
    DragGestureHook remoteDragGestureHandler_;
    Hook remoteDragAcknowledgementHandler_;
    bool remoteCapsLockOn_ = false;
    bool remoteNumLockOn_ = true;
    std::optional<uint32_t> lastSynchronizedKeyboardStateRaw_;
};

}  // namespace kavro
