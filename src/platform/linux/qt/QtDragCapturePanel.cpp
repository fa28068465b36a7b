#include "platform/linux/qt/QtDragCapturePanel.h"

#include <QApplication>
#include <QDragEnterEvent>
#include <QDragMoveEvent>
#include <QDropEvent>
#include <QMimeData>
#include <QPointer>
#include <QUrl>
#include <QWidget>

namespace kavro::platform {

namespace {

std::vector<std::string> draggedURIs(const QMimeData* data) {
    std::vector<std::string> uris;
    if (!data) return uris;
    for (const QUrl& url : data->urls()) uris.push_back(url.toString(QUrl::FullyEncoded).toStdString());
    return uris;
}

class CaptureWidget final : public QWidget {
  public:
    CaptureWidget()
        : QWidget(nullptr, Qt::Tool | Qt::FramelessWindowHint | Qt::WindowStaysOnTopHint |
                               Qt::WindowDoesNotAcceptFocus | Qt::X11BypassWindowManagerHint) {
        setObjectName("KavroDragCaptureWindow");
        setAttribute(Qt::WA_ShowWithoutActivating);
        setAttribute(Qt::WA_TranslucentBackground);
        setFixedSize(DragCapturePanel::sizePoints, DragCapturePanel::sizePoints);
        setWindowOpacity(DragCapturePanel::alpha);
        setAcceptDrops(true);
    }
    DragCapturePanel::DragHandler handler;

  protected:
    void dragEnterEvent(QDragEnterEvent* event) override {
        report("entered", event->mimeData());
        // Accepting the enter keeps moves and the drop arriving; each move and the drop are refused.
        event->accept();
        event->setDropAction(Qt::IgnoreAction);
    }
    void dragMoveEvent(QDragMoveEvent* event) override {
        report("updated", event->mimeData());
        event->ignore();
    }
    void dropEvent(QDropEvent* event) override {
        report("prepare", event->mimeData());
        report("perform", event->mimeData());
        event->setDropAction(Qt::IgnoreAction);
        event->ignore();
    }

  private:
    void report(const char* stage, const QMimeData* data) {
        if (handler) handler(stage, draggedURIs(data));
    }
};

class QtDragCapturePanel final : public DragCapturePanel {
  public:
    ~QtDragCapturePanel() override { delete widget_.data(); }
    void setDragHandler(DragHandler handler) override {
        handler_ = std::move(handler);
        if (widget_) widget_->handler = handler_;
    }
    void setFrameOrigin(double x, double y) override {
        if (auto* widget = ensure()) widget->move(int(x), int(y));
    }
    void orderFront() override {
        if (auto* widget = ensure()) {
            widget->show();
            widget->raise();
        }
    }
    void orderOut() override {
        if (widget_) widget_->hide();
    }

  private:
    CaptureWidget* ensure() {
        if (!widget_ && qobject_cast<QApplication*>(QCoreApplication::instance())) {
            widget_ = new CaptureWidget();
            widget_->handler = handler_;
        }
        return widget_.data();
    }
    DragHandler handler_;
    QPointer<CaptureWidget> widget_;
};

}  // namespace

std::shared_ptr<DragCapturePanel> makeQtDragCapturePanel() {
    return std::make_shared<QtDragCapturePanel>();
}

}  // namespace kavro::platform
