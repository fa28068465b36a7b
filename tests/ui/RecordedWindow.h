// A main window and an application that record what the window coordinator
// does to them, for the coordinator's and the delegate's tests.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "ui/WindowCoordinator.h"

namespace kavro::test {

class RecordedWindow final : public CoordinatedWindow {
  public:
    void configureAppearance(Size minimumSize) override { this->minimumSize = minimumSize; }
    std::string title() const override { return title_; }
    void setTitle(const std::string& title) override {
        title_ = title;
        calls.push_back("title");
    }
    std::optional<ScreenDescription> screen() const override { return screen_; }
    void setFrame(const Rect& frame) override {
        this->frame = frame;
        calls.push_back("frame");
    }
    bool isVisible() const override { return visible; }
    bool isMinimized() const override { return minimized; }
    bool isActive() const override { return active; }
    void unminimize() override {
        minimized = false;
        calls.push_back("unminimize");
    }
    void hide() override {
        visible = false;
        active = false;
        calls.push_back("hide");
    }
    void showRaisedAndActive(const platform::ActivationData& activation) override {
        visible = true;
        active = true;
        calls.push_back("show");
        activations.push_back(activation);
    }
    void toggleFullScreen() override { calls.push_back("fullScreen"); }

    std::string title_;
    std::optional<ScreenDescription> screen_ =
        ScreenDescription{{0, 0, 2560, 1440}, {0, 0, 2560, 1415}, 2.0, {}};
    Size minimumSize;
    Rect frame;
    bool visible = false;
    bool minimized = false;
    bool active = false;
    std::vector<std::string> calls;
    std::vector<platform::ActivationData> activations;
};

class RecordedApplication final : public ApplicationPresence {
  public:
    void requestActivate() override { ++activations; }
    bool isActive() const override { return true; }
    int windowCount() const override { return window ? 1 : 0; }
    std::shared_ptr<CoordinatedWindow> findMainWindow() override { return window; }

    int activations = 0;
    std::shared_ptr<RecordedWindow> window;
};

}  // namespace kavro::test
