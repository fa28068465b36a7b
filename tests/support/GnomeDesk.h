// A person at a headless GNOME desktop (support/HeadlessGnomeSession.h): its
// hands are mutter's own remote desktop session (pointer moves, buttons, the
// wheel and keys, as evdev codes), its eyes that session's screen cast of the
// monitor (BGRA pictures as the compositor draws them, without the cursor). A
// new virtual keyboard loses its first key on a headless seat, so the desk
// presses and releases Shift once when it starts. Under load the screen cast
// may miss the compositor's last drawing of a change and then stay still: a
// wait that sees nothing new for a few seconds looks again through a new
// screen cast. The desk must not outlive the session. Any thread.
#pragma once

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "base/ThreadPoolExecutor.h"
#include "model/PixelBuffer.h"
#include "platform/linux/freedesktop/SdBusThread.h"
#include "support/HeadlessGnomeSession.h"

namespace kavro::platform {
class PipeWireCaptureStream;
}

namespace kavro::test {

// The kernel's codes a test presses.
inline constexpr int32_t evdevLeftButton = 0x110;
inline constexpr int32_t evdevRightButton = 0x111;

class GnomeDesk {
  public:
    explicit GnomeDesk(const HeadlessGnomeSession& session, double startTimeoutSeconds = 30);
    ~GnomeDesk();
    GnomeDesk(const GnomeDesk&) = delete;
    GnomeDesk& operator=(const GnomeDesk&) = delete;

    bool isReady() const { return ready_; }
    const std::string& failure() const { return failure_; }
    // Why the desk's pictures stopped coming, when the screen cast ended under it; empty otherwise.
    std::string blindness();

    // The newest picture of the monitor, waiting up to the timeout for the first; null without one.
    PixelBufferRef screen(double timeoutSeconds = 10);
    // The newest picture if it `matches`, else the first one after it that does; null when none did
    // within the timeout.
    PixelBufferRef waitForScreen(const std::function<bool(const PixelBuffer&)>& matches,
                                 double timeoutSeconds);
    // Writes the newest picture as a PPM file, for a person to look at.
    bool savePicture(const std::string& path);

    bool moveTo(double x, double y);
    bool button(int32_t evdevButton, bool pressed);
    bool click(double x, double y, int32_t evdevButton = evdevLeftButton);
    bool scroll(int32_t steps);  // positive: towards the user
    bool key(uint32_t evdevKeyCode, bool pressed);
    bool tap(uint32_t evdevKeyCode);

  private:
    // Whose Start starts a screen cast session: the remote desktop session it belongs to, or itself.
    struct Starter {
        const char* service;
        std::string path;
        const char* interface;
    };
    // A screen cast session of mutter's, joined to a remote desktop session when given its id; empty
    // with the reason on failure. On the bus thread.
    static std::string createScreenCast(sd_bus* bus, const std::string& remoteDesktopID,
                                        std::string& failure);
    // Records the monitor in the session, starts it, and waits for its PipeWire node.
    std::optional<uint32_t> recordMonitor(const std::string& screenCastSession, const Starter& starter,
                                          double timeoutSeconds, std::string& stream, std::string& failure);
    // A stream of the node whose pictures the desk takes.
    std::shared_ptr<platform::PipeWireCaptureStream> watch(
        uint32_t node, std::string& error, std::function<void(const std::string&)> stopHandler);
    // Sees the screen through a new screen cast of its own (which also makes the compositor draw
    // it again); false when no picture came within the timeout.
    bool lookAgain(double timeoutSeconds);
    bool call(const std::string& method, const std::function<int(sd_bus_message*)>& append);
    void take(const PixelBuffer& picture);

    const HeadlessGnomeSession& session_;
    platform::SdBusThread bus_;
    std::string remoteDesktopSession_;
    std::string screenCastStream_;
    std::shared_ptr<SerialQueue> eyesQueue_;
    std::shared_ptr<platform::PipeWireCaptureStream> eyes_;
    std::mutex mutex_;
    std::condition_variable pictureArrived_;
    PixelBufferRef newest_;
    uint64_t pictures_ = 0;
    std::string blindness_;
    bool ready_ = false;
    std::string failure_;
};

}  // namespace kavro::test
