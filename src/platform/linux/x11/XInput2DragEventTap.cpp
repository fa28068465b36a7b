#include "platform/linux/x11/XInput2DragEventTap.h"

#include <X11/extensions/XInput2.h>
#include <poll.h>

#include <array>
#include <chrono>
#include <string>
#include <vector>

#include "base/CFree.h"
#include "platform/linux/x11/X11Connection.h"

namespace kavro::platform {

namespace {

// The slave pointers the XTEST extension posts through ("Virtual core XTEST pointer").
std::vector<int> xtestPointerDevices(Display* display) {
    std::vector<int> ids;
    int count = 0;
    const CHandle<XIDeviceInfo, XIFreeDeviceInfo> devices(XIQueryDevice(display, XIAllDevices, &count));
    for (int i = 0; devices && i < count; ++i) {
        const XIDeviceInfo& device = devices.get()[i];
        const std::string name = device.name ? device.name : "";
        if (device.use == XISlavePointer && name.find("XTEST") != std::string::npos)
            ids.push_back(device.deviceid);
    }
    return ids;
}

DragScreenPoint pointerLocation(Display* display, Window root) {
    Window rootReturn = 0;
    Window child = 0;
    int rootX = 0, rootY = 0, windowX = 0, windowY = 0;
    unsigned int mask = 0;
    XQueryPointer(display, root, &rootReturn, &child, &rootX, &rootY, &windowX, &windowY, &mask);
    return {double(rootX), double(rootY)};
}

struct StartReport {
    std::mutex lock;
    std::condition_variable changed;
    bool reported = false;
    bool ok = false;
    void report(bool value) {
        std::lock_guard guard(lock);
        reported = true;
        ok = value;
        changed.notify_all();
    }
};

}  // namespace

XInput2DragEventTap::~XInput2DragEventTap() {
    stop();
}

bool XInput2DragEventTap::start(Handler handler) {
    std::unique_lock guard(lock_);
    if (running_) return true;
    running_ = true;
    auto report = std::make_shared<StartReport>();
    thread_ = std::make_unique<WatcherThread>();
    WatcherThread* thread = thread_.get();
    // The connection and the handler live on the thread's stack: they exist as long as it can call back.
    thread_->start("kavro.drag.tap", [thread, handler = std::move(handler), report, posted = posted_] {
        std::string error;
        auto connection = X11Connection::open(error);
        int opcode = 0;
        if (!connection ||
            !connection->selectRawEvents({XI_RawButtonPress, XI_RawButtonRelease, XI_RawMotion}, opcode)) {
            report->report(false);
            return;
        }
        Display* display = connection->display();
        const std::vector<int> injectedDevices = xtestPointerDevices(display);
        report->report(true);
        bool leftDown = false;
        while (!thread->isStopping() && !connection->isBroken()) {
            while (const auto raw = connection->nextRawEvent(opcode)) {
                const int type = raw->type;
                const int button = raw->detail;
                using Posted = PostedPointerRecord::Kind;
                InjectedDragGestureEvent gesture;
                Posted posting = Posted::motion;
                if (type == XI_RawButtonPress && button == 1) {
                    leftDown = true;
                    gesture.kind = InjectedDragGestureEvent::Kind::leftDown;
                    posting = Posted::press;
                } else if (type == XI_RawButtonRelease && button == 1) {
                    leftDown = false;
                    gesture.kind = InjectedDragGestureEvent::Kind::leftUp;
                    posting = Posted::release;
                } else if (type == XI_RawMotion && leftDown) {
                    gesture.kind = InjectedDragGestureEvent::Kind::leftDragged;
                } else {
                    continue;
                }
                gesture.point = pointerLocation(display, connection->root());
                bool viaXTest = false;
                for (int id : injectedDevices) viaXTest = viaXTest || raw->sourceID == id;
                const bool injected =
                    viaXTest && posted &&
                    posted->matchObserved(posting, button, {int(gesture.point.x), int(gesture.point.y)});
                handler(gesture, injected);
            }
            if (connection->isBroken()) break;
            thread->wait(ConnectionNumber(display), POLLIN, -1);
        }
        // The selection goes with the connection when it closes here.
    });
    guard.unlock();
    bool ok = false;
    {
        std::unique_lock wait(report->lock);
        const bool reported = report->changed.wait_for(
            wait, std::chrono::duration<double>(startTimeoutSeconds), [&] { return report->reported; });
        ok = reported && report->ok;
    }
    if (!ok) stop();
    return ok;
}

void XInput2DragEventTap::stop() {
    std::unique_ptr<WatcherThread> thread;
    {
        std::lock_guard guard(lock_);
        running_ = false;
        thread = std::move(thread_);
    }
    if (thread) thread->stop();
}

}  // namespace kavro::platform
