// The two flags through which drag and drop tells the virtual screen that a
// file drag from the local file manager may be carried across the edge: a
// captured file list is available, and the local left button is held. One
// instance, made by the composition root and shared by the drag-and-drop
// controller (which writes both) and the virtual screen's router (which reads
// both and clears the candidate once it used or refused it). Any thread;
// every access holds the bridge's lock.
#pragma once

#include <mutex>

namespace kavro {

class VirtualScreenFileDragBridge {
  public:
    struct Flags {
        bool candidateAvailable = false;
        bool physicalLeftButtonDown = false;
        bool operator==(const Flags&) const = default;
    };

    Flags flags() const {
        std::lock_guard guard(lock_);
        return flags_;
    }
    // Runs body on the flags with the lock held; body must not call back into the bridge.
    template <typename Body>
    auto withFlags(Body&& body) {
        std::lock_guard guard(lock_);
        return body(flags_);
    }
    void setCandidateAvailable(bool value) {
        withFlags([value](Flags& flags) { flags.candidateAvailable = value; });
    }
    void setPhysicalLeftButtonDown(bool value) {
        withFlags([value](Flags& flags) { flags.physicalLeftButtonDown = value; });
    }

  private:
    mutable std::mutex lock_;
    Flags flags_;
};

}  // namespace kavro
