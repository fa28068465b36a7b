// One connection to the PulseAudio server (the one PULSE_SERVER names, else
// the user's): a threaded main loop on its own named thread and a context
// that is ready when open() returns. Every pa_* call on the context or its
// streams is made while holding Lock, from any thread but the loop's own; the
// loop's callbacks run on that thread with the lock already held. Waits are
// bounded, so a server that stops answering cannot hang the caller.
#pragma once

#include <pulse/pulseaudio.h>

#include <functional>
#include <memory>
#include <string>

#include "base/CFree.h"

namespace kavro::platform {

// An operation the caller started and does not wait for (its callback still runs).
using PulseOperation = CHandle<pa_operation, pa_operation_unref>;

class PulseAudioConnection {
  public:
    static constexpr double defaultWaitSeconds = 5.0;

    // Null with the PulseAudio error code (PA_ERR_*) and its text when the
    // server cannot be reached within the wait.
    static std::unique_ptr<PulseAudioConnection> open(const std::string& clientName,
                                                      const std::string& threadName, int& errorCode,
                                                      std::string& error);
    // Disconnects and joins the loop thread; not from a loop callback.
    ~PulseAudioConnection();
    PulseAudioConnection(const PulseAudioConnection&) = delete;
    PulseAudioConnection& operator=(const PulseAudioConnection&) = delete;

    class Lock {
      public:
        explicit Lock(PulseAudioConnection& connection) : loop_(connection.loop_) {
            pa_threaded_mainloop_lock(loop_);
        }
        ~Lock() { pa_threaded_mainloop_unlock(loop_); }
        Lock(const Lock&) = delete;
        Lock& operator=(const Lock&) = delete;

      private:
        pa_threaded_mainloop* loop_;
    };

    pa_context* context() const { return context_; }
    pa_mainloop_api* api() const { return pa_threaded_mainloop_get_api(loop_); }
    // Under the lock: true once the context is usable.
    bool isReady() const;
    // The context's last error code, or PA_ERR_CONNECTIONTERMINATED when it failed.
    int errorCode() const;

    // Under the lock: waits until done() holds or the wait ends; false on timeout
    // or when the context failed meanwhile. Callbacks wake it with signal().
    bool waitFor(const std::function<bool()>& done, double seconds = defaultWaitSeconds);
    // Under the lock: waits for an operation started by the caller, then unrefs it.
    bool waitFor(pa_operation* operation, double seconds = defaultWaitSeconds);
    // From a loop callback: wakes waitFor.
    void signal();

    // "PulseAudio <what>: <text of code>".
    static std::string describe(const std::string& what, int errorCode);
    // Now on the clock of the context's timers (pa_context_rttime_new), in microseconds.
    static pa_usec_t monotonicMicroseconds();

  private:
    PulseAudioConnection() = default;

    pa_threaded_mainloop* loop_ = nullptr;
    pa_context* context_ = nullptr;
};

// The sink that receives the sound of a new playback stream and its monitor
// source, as the server reports them now; empty names when it has no default sink.
struct PulseAudioDefaultSink {
    std::string sinkName;
    std::string monitorSourceName;
    pa_sample_spec sampleSpec{};
};

// Under the lock; false with the error code when the server did not answer.
bool queryDefaultSink(PulseAudioConnection& connection, PulseAudioDefaultSink& sink, int& errorCode);

}  // namespace kavro::platform
