// The state panel of the main window: a dark card in the top-right corner
// with one line for each part of the runtime state, drawn over the video
// while the settings model's showStateView is on. It takes no mouse events
// (clicks reach whatever lies under it) and changes nothing. Every change of
// the runtime store, the render mode or the service status documents redraws
// it, coalesced to at most one drawing per screen refresh. The main window
// view gives it the content's whole size. UI thread only.
#pragma once

#include <QElapsedTimer>
#include <QWidget>
#include <memory>
#include <vector>

#include "base/Observable.h"
#include "ui/StatePanel.h"

class QTimer;

namespace kavro {

class AppEnvironment;
class AppModel;

class StatePanelView : public QWidget {
  public:
    // `desktopPointerReachable`: false on a Wayland desktop, where the virtual screen cannot run.
    StatePanelView(std::shared_ptr<AppModel> model, std::shared_ptr<AppEnvironment> environment,
                   bool desktopPointerReachable, QWidget* parent = nullptr);
    ~StatePanelView() override;

    // Shown only while the model asks for the state view.
    void setVisible(bool visible) override;
    StatePanelInputs currentInputs() const;
    // The card in this widget's coordinates for the current size and content.
    QRect cardRect() const;
    // The elements as last drawn.
    int paintCount() const { return paintCount_; }

  protected:
    void paintEvent(QPaintEvent* event) override;

  private:
    void scheduleRedraw();
    static double elementHeight(const StatePanelElement& element);
    QRectF cardFor(const std::vector<StatePanelElement>& elements) const;

    std::shared_ptr<AppModel> model_;
    std::shared_ptr<AppEnvironment> environment_;
    bool desktopPointerReachable_;
    std::vector<Subscription> subscriptions_;
    QTimer* redrawTimer_ = nullptr;
    QElapsedTimer sinceLastPaint_;
    std::vector<StatePanelElement> drawnElements_;
    int paintCount_ = 0;
};

}  // namespace kavro
