// A desk for the virtual screen as a person uses it: a private Xvfb whose
// screen XRandR splits into two monitors (its frame buffer kept as a file, so
// the drawn cursor can be read back), a client connection that types and moves
// through XTest, a record server for the peer's input port in the peer
// namespace, and the controller side running for real on a "main" serial
// queue: a connected controller session's store, the controller input session
// with its TCP client, and the virtual screen controller with the X11 tap,
// armed on the chosen side. Shared by the end-to-end test and the benchmark.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <type_traits>
#include <vector>

#include "base/ThreadPoolExecutor.h"
#include "input/InputSessionController.h"
#include "input/virtual_screen/VirtualScreenController.h"
#include "support/TemporaryDirectory.h"
#include "support/net/InputRecordServer.h"
#include "support/net/NetworkNamespace.h"
#include "support/x11/XvfbDesk.h"
#include "support/x11/XvfbDisplay.h"

namespace kavro::test {

class VirtualScreenRig {
  public:
    struct Options {
        int width = 1280;
        int height = 480;
        // The first takes the server's output, the second is a monitor of its own.
        DeskMonitor first;
        DeskMonitor second;
        VirtualScreenState side = VirtualScreenState::right;
        bool quiet = false;  // no log lines on standard output
    };
    enum class Outcome { ready, unavailable, failed };

    // Ready, or why not: unavailable (no Xvfb, no namespaces) or failed.
    static std::unique_ptr<VirtualScreenRig> create(const Options& options, Outcome& outcome,
                                                    std::string& reason);
    ~VirtualScreenRig();
    VirtualScreenRig(const VirtualScreenRig&) = delete;
    VirtualScreenRig& operator=(const VirtualScreenRig&) = delete;

    void onMain(const std::function<void()>& body);
    template <typename Body>
    std::invoke_result_t<Body> onMainValue(Body body) {
        std::invoke_result_t<Body> value{};
        onMain([&] { value = body(); });
        return value;
    }

    // A person at the desk: XTest through a client connection of its own.
    DeskHands& hands() { return *hands_; }
    // Records received after the hello.
    std::vector<InputPacket> records();
    bool recordArrives(const InputPacket& record, double seconds = 10);
    std::string message();

    InputRecordServer& server() { return *server_; }
    const FrameBuffer& frameBuffer() const { return *frameBuffer_; }
    const std::shared_ptr<VirtualScreenController>& controller() const { return screen_; }

  private:
    VirtualScreenRig() = default;
    bool setUp(const Options& options, Outcome& outcome, std::string& reason);

    TemporaryDirectory folder_;
    std::unique_ptr<XvfbDisplay> xvfb_;
    std::unique_ptr<FrameBuffer> frameBuffer_;
    std::unique_ptr<DeskHands> hands_;
    std::unique_ptr<NetworkNamespacePair> pair_;
    std::unique_ptr<InputRecordServer> server_;
    std::shared_ptr<Executor> previousMain_;
    std::shared_ptr<SerialQueue> mainQueue_;
    std::shared_ptr<RuntimeStore> store_;
    std::shared_ptr<InputSessionController> input_;
    std::shared_ptr<VirtualScreenController> screen_;
};

}  // namespace kavro::test
