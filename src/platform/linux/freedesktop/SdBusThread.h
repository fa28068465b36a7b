// One D-Bus connection (sd-bus) served on its own thread: it connects, runs
// the owner's set-up on the new connection, dispatches incoming messages to
// the callbacks that set-up installed, and runs posted work. A connection that
// cannot be made or breaks is made again after a pause, with the set-up run
// anew. Every sd-bus call on the connection happens on this thread. stop()
// ends the thread promptly, also while it waits.
#pragma once

#include <systemd/sd-bus.h>

#include <deque>
#include <functional>
#include <mutex>
#include <string>

#include "base/CFree.h"
#include "platform/linux/system/WatcherThread.h"

namespace kavro::platform {

using SdBusHandle = CHandle<sd_bus, sd_bus_flush_close_unref>;
using SdBusMessageHandle = CHandle<sd_bus_message, sd_bus_message_unref>;
// Frees what a call left in the caller's own sd_bus_error (the struct itself stays).
using SdBusErrorRelease = CHandle<sd_bus_error, sd_bus_error_free>;

class SdBusThread {
  public:
    enum class BusKind { system, user };
    struct Options {
        BusKind kind = BusKind::system;
        // A bus address ("unix:path=…"); empty means the kind's usual bus.
        std::string address;
        double reconnectSeconds = 5.0;
    };
    // Runs on the thread after every connect; false drops the connection and tries later.
    using Setup = std::function<bool(sd_bus* bus)>;
    using Work = std::function<void(sd_bus* bus)>;

    SdBusThread(Options options, Setup setup);
    ~SdBusThread();
    SdBusThread(const SdBusThread&) = delete;
    SdBusThread& operator=(const SdBusThread&) = delete;

    void start();
    // Joins the thread; the connection is closed. Not from the thread itself.
    void stop();
    // Runs on the thread with the live connection; dropped while there is none.
    void post(Work work);
    // Runs on the thread and waits for it; false when no connection was live.
    bool sync(Work work);

  private:
    void run();
    bool connect(SdBusHandle& bus);
    // With `close`, also refuses work posted from now on.
    void runPosted(sd_bus* bus, bool close = false);

    Options options_;
    Setup setup_;
    std::mutex mutex_;
    std::deque<Work> posted_;
    bool accepting_ = false;
    WatcherThread thread_;
};

// Opens a connection of the kind (or to the address) on the calling thread; negative errno on failure.
int openSdBus(const SdBusThread::Options& options, SdBusHandle& bus);
// A failed call's text: the bus's error message or name, else the errno's text.
std::string sdBusErrorText(const sd_bus_error& error, int result);

}  // namespace kavro::platform
