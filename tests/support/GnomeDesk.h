// A person at a headless GNOME desktop (support/HeadlessGnomeSession.h): its
// hands are mutter's own remote desktop session (pointer moves, buttons, the
// wheel and keys, as evdev codes), its eyes that session's screen cast of the
// monitor (BGRA pictures as the compositor draws them, without the cursor). A
// new virtual keyboard loses its first key on a headless seat, so the desk
// presses and releases Shift once when it starts. Any thread.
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
    // The first picture (from now on) that `matches`; null when none did within the timeout.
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
    bool call(const std::string& method, const std::function<int(sd_bus_message*)>& append);
    void take(const PixelBuffer& picture);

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
