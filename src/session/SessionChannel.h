// The one shape every media channel of a session has for the pipeline
// coordinator: started for a role on one set of endpoints, stopped with a
// reason, asked whether its controlled side needs a restart. The real
// channels are adapters in session/ over the channel folders' controllers,
// which keep their own signatures; tests substitute recording fakes. Main
// thread.
#pragma once

#include <cstdint>
#include <string>

#include "model/SessionState.h"

namespace kavro {

enum class ChannelKind { video, input, audio, clipboard };

// Where a channel runs for one session generation: the controller side's
// video listens on local:port, the controlled side's input and clipboard
// listen on port for peer, every other side dials or sends to peer:port.
struct ChannelEndpoints {
    std::string peer;
    std::string local;
    uint16_t port = 0;
    SessionGeneration generation;

    bool operator==(const ChannelEndpoints&) const = default;
};

// The port of each kind for one session start.
struct ChannelPorts {
    uint16_t video = 0;
    uint16_t input = 0;
    uint16_t audio = 0;
    uint16_t clipboard = 0;

    uint16_t of(ChannelKind kind) const {
        switch (kind) {
            case ChannelKind::video:
                return video;
            case ChannelKind::input:
                return input;
            case ChannelKind::audio:
                return audio;
            case ChannelKind::clipboard:
                return clipboard;
        }
        return 0;
    }
};

class SessionChannel {
  public:
    virtual ~SessionChannel() = default;
    // Ends the channel's previous session itself, then runs the side of `role`.
    virtual void start(SessionRole role, const ChannelEndpoints& endpoints) = 0;
    // Ends the channel and resets what it shows in the runtime snapshot.
    virtual void stop(const std::string& reason) = 0;
    // True unless the controlled side of this generation runs as it should;
    // a channel with no controlled side never needs one.
    virtual bool needsRestart(SessionGeneration generation) = 0;
};

}  // namespace kavro
