#include "input/VirtualScreenRig.h"

#include <algorithm>
#include <chrono>
#include <thread>

#include "base/SynchronousTask.h"
#include "input/InputFakes.h"
#include "platform/linux/LinuxPlatformServices.h"
#include "runtime/Logger.h"

namespace kavro::test {

namespace {

const SessionGeneration generation{9};

}  // namespace

std::unique_ptr<VirtualScreenRig> VirtualScreenRig::create(const Options& options, Outcome& outcome,
                                                           std::string& reason) {
    std::unique_ptr<VirtualScreenRig> rig(new VirtualScreenRig());
    if (!rig->setUp(options, outcome, reason)) return nullptr;
    outcome = Outcome::ready;
    return rig;
}

bool VirtualScreenRig::setUp(const Options& options, Outcome& outcome, std::string& reason) {
    const auto fail = [&](Outcome kind, std::string why) {
        outcome = kind;
        reason = std::move(why);
        return false;
    };
    if (options.quiet) logging::setStandardOutputEnabled(false);
    XvfbDisplay::Options display;
    display.width = options.width;
    display.height = options.height;
    display.frameBufferDirectory = folder_.path();
    xvfb_ = std::make_unique<XvfbDisplay>(display);
    if (!xvfb_->isRunning()) return fail(Outcome::unavailable, "no X server: " + xvfb_->failure());
    frameBuffer_ = std::make_unique<FrameBuffer>(folder_.file("Xvfb_screen0"));
    if (!defineDeskMonitor(options.first, true) || !defineDeskMonitor(options.second, false)) {
        return fail(Outcome::failed, "xrandr could not define the two monitors");
    }
    hands_ = std::make_unique<DeskHands>();
    if (!hands_->isOpen()) return fail(Outcome::failed, "no XTest client connection");
    hands_->paintRootAndShowCursor();

    std::string namespaceReason;
    pair_ = NetworkNamespacePair::create(namespaceReason);
    if (!pair_) return fail(Outcome::unavailable, namespaceReason);
    if (!pair_->enterLocal()) return fail(Outcome::failed, "cannot enter the local namespace");
    server_ = std::make_unique<InputRecordServer>(*pair_, NetworkNamespacePair::peerAddress, 5000);
    if (!server_->waitListening()) return fail(Outcome::failed, "the record server does not listen");

    previousMain_ = mainExecutorPtr();
    mainQueue_ = std::make_shared<SerialQueue>("test.main");
    setMainExecutor(mainQueue_);
    onMain([&] {
        store_ = connectedControllerStore(generation);
        store_->mutate([](RuntimeSnapshot& s) {
            s.videoMetrics.desktopWidth = 1920;
            s.videoMetrics.desktopHeight = 1080;
        });
        input_ = InputSessionController::create(store_);
        input_->start(NetworkNamespacePair::localAddress, NetworkNamespacePair::peerAddress, 5000,
                      generation);
    });
    if (!waitFor([&] { return onMainValue([&] { return input_->isRemoteInputActive(); }); }) ||
        !server_->waitForRecords(1)) {
        return fail(Outcome::failed, "the input client did not connect");
    }

    platform::UserDefaults defaults(folder_.file("defaults.json"));
    defaults.setString(VirtualScreenController::directionDefaultsKey, rawString(options.side));
    const platform::PlatformServices platform = platform::makeLinuxPlatformServices();
    VirtualScreenServices services{platform.virtualScreenEventTaps,
                                   platform.globalPointer,
                                   platform.displays,
                                   platform.permissionProbes,
                                   defaults,
                                   nullptr};
    onMain([&] {
        screen_ = VirtualScreenController::create(store_, input_, {}, {},
                                                  std::make_shared<VirtualScreenFileDragBridge>(), services);
        screen_->start();
    });
    if (!waitFor([&] { return onMainValue([&] { return screen_->isArmed(); }); })) {
        return fail(Outcome::failed, "the virtual screen did not arm");
    }
    return true;
}

VirtualScreenRig::~VirtualScreenRig() {
    if (mainQueue_) {
        onMain([&] {
            if (screen_) screen_->stop();
            if (input_) input_->stop("test end", true);
            screen_.reset();
            input_.reset();
            store_.reset();
        });
        setMainExecutor(previousMain_);
        mainQueue_->stop();
    }
    server_.reset();
}

void VirtualScreenRig::onMain(const std::function<void()>& body) {
    runSynchronously(*mainQueue_, body);
}

std::vector<InputPacket> VirtualScreenRig::records() {
    auto all = server_->records();
    if (!all.empty()) all.erase(all.begin());
    return all;
}

bool VirtualScreenRig::recordArrives(const InputPacket& record, double seconds) {
    return waitFor(
        [&] {
            const auto all = records();
            return std::find(all.begin(), all.end(), record) != all.end();
        },
        seconds);
}

std::string VirtualScreenRig::message() {
    return onMainValue([&] { return store_->snapshot().message; });
}

}  // namespace kavro::test
