// Stand-ins for what the capture view drives besides the input session: its
// surface (a 400 × 300 point area whose window sits at screen (1000, 1000)),
// the desktop-wide pointer (position, buttons and modifiers set by the test,
// monitors fired by it), drag and drop (every call recorded as a line), and a
// renderer that reports a fixed viewport.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "input/RemoteDragGestures.h"
#include "platform/GlobalPointer.h"
#include "platform/InputCaptureSurface.h"
#include "video_receive/VideoFrameSink.h"

namespace kavro::test {

class FakeCaptureSurface final : public platform::InputCaptureSurface {
  public:
    static constexpr double originX = 1000;
    static constexpr double originY = 1000;
    static constexpr double width = 400;
    static constexpr double height = 300;

    // The screen point of a view point of this surface.
    static Point screenPoint(Point viewPoint) {
        return {originX + viewPoint.x, originY + height - viewPoint.y};
    }

    Rect bounds() const override { return {0, 0, width, height}; }
    bool hasWindow() const override { return windowed; }
    bool isKeyWindow() const override { return windowed && keyWindow; }
    void makeKeyWindow() override { keyWindowRequests += 1; }
    void makeFirstResponder() override { firstResponderRequests += 1; }
    std::optional<Point> viewPointFromScreen(Point p) const override {
        if (!windowed) return std::nullopt;
        return Point{p.x - originX, originY + height - p.y};
    }
    uint64_t currentModifierFlags() const override { return modifierFlags; }
    void setCursor(platform::InputCaptureCursor cursor) override { cursors.push_back(cursor); }

    bool windowed = true;
    bool keyWindow = true;
    uint64_t modifierFlags = 0;
    int keyWindowRequests = 0;
    int firstResponderRequests = 0;
    std::vector<platform::InputCaptureCursor> cursors;
};

class FakeGlobalPointer final : public platform::GlobalPointer {
  public:
    class Token final : public platform::GlobalMonitorToken {
      public:
        Token(FakeGlobalPointer& owner, int id) : owner_(owner), id_(id) {}
        ~Token() override { owner_.monitors.erase(id_); }

      private:
        FakeGlobalPointer& owner_;
        int id_;
    };

    Point location() override { return pointerLocation; }
    uint32_t pressedMouseButtons() override { return buttons; }
    uint64_t modifierFlags() override { return flags; }
    std::unique_ptr<platform::GlobalMonitorToken> addLeftMouseUpMonitor(
        std::function<void()> handler) override {
        const int id = nextID++;
        monitors[id] = std::move(handler);
        return std::make_unique<Token>(*this, id);
    }
    void releaseLeftButton() {
        buttons &= ~leftButton;
        auto copy = monitors;
        for (auto& [id, handler] : copy) handler();
    }

    Point pointerLocation;
    uint32_t buttons = 0;
    uint64_t flags = 0;
    std::map<int, std::function<void()>> monitors;
    int nextID = 1;
};

class RecordingDragGestures final : public RemoteDragGestures {
  public:
    SessionRole role() const override { return currentRole; }
    bool hasArmedPendingRemoteDrag() const override { return armed; }
    void beginControllerGesture(bool startedInRemoteView) override {
        calls.push_back(std::string("begin inRemoteView=") + (startedInRemoteView ? "1" : "0"));
    }
    void handlePointerReturnedToLocalScreen(const std::string& reason) override {
        calls.push_back("returned reason=" + reason);
    }
    bool handleControllerMouseUp(Point, bool insideRemoteView) override {
        calls.push_back(std::string("mouseUp inside=") + (insideRemoteView ? "1" : "0"));
        return consumeMouseUp;
    }
    void cancelGesture(const std::string& reason, bool announce) override {
        calls.push_back("cancel reason=" + reason + (announce ? " announce" : ""));
    }
    void clearControllerGestureFlags() override { calls.push_back("clear flags"); }
    void updateLocalDragHover(bool active, bool insideRemoteVideo) override {
        calls.push_back(std::string("hover active=") + (active ? "1" : "0") +
                        " inside=" + (insideRemoteVideo ? "1" : "0"));
    }
    bool isPointInsideRemoteVideo(Point viewPoint, const VideoViewportMapping& mapping) override {
        return currentRole == SessionRole::controller && mapping.remotePoint(viewPoint).has_value();
    }
    bool handleLocalFilesDropped(const std::vector<std::string>& fileURLs, Point,
                                 const VideoViewportMapping&) override {
        calls.push_back("dropped " + std::to_string(fileURLs.size()));
        return true;
    }

    SessionRole currentRole = SessionRole::none;
    bool armed = false;
    bool consumeMouseUp = false;
    std::vector<std::string> calls;
};

class FixedViewportRenderer final : public VideoFrameSink {
  public:
    explicit FixedViewportRenderer(VideoViewportSnapshot snapshot) : snapshot_(snapshot) {}
    void enqueue(DecodedVideoFrame, Completion) override {}
    void setRenderMode(VideoRenderMode) override {}
    void clear() override {}
    VideoViewportSnapshot viewport() const override { return snapshot_; }

  private:
    VideoViewportSnapshot snapshot_;
};

}  // namespace kavro::test
