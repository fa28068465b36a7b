// A file drag source for the drag-and-drop end-to-end tests: a plain window at
// the given place that starts a drag of the given files (text/uri-list, as a
// file manager offers them) once the left button is pressed on it and the
// pointer moves. It refuses drops on itself. Prints "ready", "drag started"
// and "drag finished action=<n>" on stdout. Escape cancels a drag in progress.
//   kavro_e2e_drag_source X Y WIDTH HEIGHT FILE...
#include <QApplication>
#include <QDrag>
#include <QMimeData>
#include <QMouseEvent>
#include <QUrl>
#include <QWidget>
#include <cstdio>
#include <cstdlib>

namespace {

class DragSourceWindow final : public QWidget {
  public:
    explicit DragSourceWindow(QList<QUrl> urls)
        : QWidget(nullptr, Qt::FramelessWindowHint | Qt::X11BypassWindowManagerHint), urls_(std::move(urls)) {
        setAcceptDrops(false);
        setAutoFillBackground(true);
        QPalette palette = this->palette();
        palette.setColor(QPalette::Window, QColor(250, 250, 250));
        setPalette(palette);
    }

  protected:
    void mousePressEvent(QMouseEvent* event) override {
        if (event->button() == Qt::LeftButton) pressed_ = event->position().toPoint();
    }
    void mouseMoveEvent(QMouseEvent* event) override {
        if (!(event->buttons() & Qt::LeftButton) || pressed_.isNull()) return;
        if ((event->position().toPoint() - pressed_).manhattanLength() < QApplication::startDragDistance())
            return;
        pressed_ = QPoint();
        auto* drag = new QDrag(this);
        auto* data = new QMimeData();
        data->setUrls(urls_);
        drag->setMimeData(data);
        std::printf("drag started\n");
        std::fflush(stdout);
        // As file managers do: the keyboard is the drag's while it lasts, so Escape cancels it.
        grabKeyboard();
        const Qt::DropAction action = drag->exec(Qt::CopyAction | Qt::MoveAction | Qt::LinkAction);
        releaseKeyboard();
        std::printf("drag finished action=%d\n", int(action));
        std::fflush(stdout);
    }

  private:
    QList<QUrl> urls_;
    QPoint pressed_;
};

}  // namespace

int main(int argc, char** argv) {
    QApplication app(argc, argv);
    if (argc < 6) {
        std::fprintf(stderr, "usage: %s X Y WIDTH HEIGHT FILE...\n", argv[0]);
        return 2;
    }
    QList<QUrl> urls;
    for (int i = 5; i < argc; ++i) urls.push_back(QUrl::fromLocalFile(QString::fromLocal8Bit(argv[i])));
    DragSourceWindow window(urls);
    window.setGeometry(std::atoi(argv[1]), std::atoi(argv[2]), std::atoi(argv[3]), std::atoi(argv[4]));
    window.show();
    window.raise();
    QApplication::processEvents();
    std::printf("ready\n");
    std::fflush(stdout);
    return app.exec();
}
