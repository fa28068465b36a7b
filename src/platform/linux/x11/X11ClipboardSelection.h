// The X CLIPBOARD selection on a connection of its own, for a process whose
// windows are not X clients (a Wayland window reaching the desktop's clipboard
// through XWayland, which joins the two). One thread ("kavro.x11.clipboard")
// reads the connection: it counts every change of owner (XFixes), answers
// other clients' requests while this process owns the selection (INCR for
// large contents), and carries out the reads the callers ask for. Callers
// on any thread; each read waits at most its time limit. Once its server has
// gone away the selection is broken for good: reads find nothing at once and
// writes do nothing (the owner opens another when the server is back).
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "model/Bytes.h"

namespace kavro::platform {

class X11ClipboardSelection {
  public:
    // Null with the reason when the display cannot be reached or has no XFixes.
    static std::unique_ptr<X11ClipboardSelection> open(std::string& error);
    ~X11ClipboardSelection();
    X11ClipboardSelection(const X11ClipboardSelection&) = delete;
    X11ClipboardSelection& operator=(const X11ClipboardSelection&) = delete;

    // Grows with every change of owner, this process's own included.
    int64_t changeCount() const { return changes_.load(); }
    // The X server went away.
    bool isBroken() const;
    // Another client owned the selection when this one was opened (its content came before).
    bool hadOwnerAtOpen() const { return hadOwnerAtOpen_; }
    // The target names the owner offers (TARGETS); empty without an owner or an answer.
    std::vector<std::string> targets(double timeoutSeconds = 2);
    // The content in one target; none when not offered or not answered in time.
    std::optional<Bytes> read(const std::string& target, double timeoutSeconds = 5);
    // Takes the selection with these targets and their contents (none: an empty clipboard);
    // returns once it is owned and the change counted.
    void own(std::vector<std::pair<std::string, Bytes>> offers);

  private:
    struct State;
    explicit X11ClipboardSelection(std::unique_ptr<State> state);
    // Runs `work` on the connection's thread and waits for it; false (not run) once the thread has
    // ended or is stopping.
    bool onThread(std::function<void(State&)> work);
    void run();

    std::unique_ptr<State> state_;
    std::atomic<int64_t> changes_{0};
    bool hadOwnerAtOpen_ = false;
};

}  // namespace kavro::platform
