// The drag-and-drop hint of the main window: the drag-and-drop controller's
// overlay text in a dark rounded box at the bottom centre, faded in and out.
// It only displays: mouse events and file drags pass through to the remote
// view beneath. The main window view gives it the content's whole size. UI
// thread only.
#pragma once

#include <QVariantAnimation>
#include <QWidget>
#include <memory>
#include <optional>
#include <string>

#include "base/Observable.h"

namespace kavro {

class DragDropSessionController;

class DragDropOverlayView : public QWidget {
  public:
    static constexpr int horizontalPadding = 20;
    static constexpr int verticalPadding = 12;
    static constexpr int bottomPadding = 76;

    explicit DragDropOverlayView(std::shared_ptr<DragDropSessionController> controller,
                                 QWidget* parent = nullptr);

    const std::optional<std::string>& shownText() const { return text_; }
    // The label's box in this widget's coordinates (empty without a text).
    QRect labelRect() const;

  protected:
    void paintEvent(QPaintEvent* event) override;

  private:
    void setText(const std::optional<std::string>& text);

    std::shared_ptr<DragDropSessionController> controller_;
    Subscription subscription_;
    std::optional<std::string> text_;
    // What is drawn while fading out once the text is gone.
    QString drawnText_;
    double opacity_ = 0;
    QVariantAnimation fade_;
};

}  // namespace kavro
