// A native Wayland client for the Wayland desktop tests (run it with
// QT_QPA_PLATFORM=wayland): a full-screen window painted in the four quadrant
// colours of the video tests (BGR 20,30,220 / 30,200,40 / 210,60,30 /
// 40,220,230, left to right, top to bottom), which logs what reaches it on
// standard output, one line each: "size WxH" at every resize, "move X,Y",
// "press B X,Y", "release B X,Y" (B: 1 left, 2 right, 3 middle), "wheel STEPS"
// (positive: away from the user), "key+ CODE" and "key- CODE" (the kernel's key
// code), and "text T" after a press that types T (what the desktop's keyboard
// state made of the key: a keypad key is a digit only with Num Lock on). A line "paint X Y W H" on standard
// input paints that rectangle white; with "--animate" a white 400x300 rectangle moves every 33 ms (the
// benchmarks' changing screen). The program ends when its standard input closes.
#include <unistd.h>

#include <QApplication>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QPainter>
#include <QSocketNotifier>
#include <QTimer>
#include <QWheelEvent>
#include <QWidget>
#include <cstdio>
#include <string>

namespace {

void say(const QString& line) {
    std::printf("%s\n", line.toUtf8().constData());
    std::fflush(stdout);
}

int buttonNumber(Qt::MouseButton button) {
    switch (button) {
        case Qt::LeftButton:
            return 1;
        case Qt::RightButton:
            return 2;
        case Qt::MiddleButton:
            return 3;
        default:
            return 0;
    }
}

class Quadrants final : public QWidget {
  public:
    Quadrants() {
        setMouseTracking(true);
        setFocusPolicy(Qt::StrongFocus);
    }
    void paintWhite(const QRect& rectangle) {
        white_.push_back(rectangle);
        update();
    }
    void animate() {
        auto* timer = new QTimer(this);
        connect(timer, &QTimer::timeout, this, [this] {
            ++step_;
            const int x = (step_ * 16) % std::max(width() - 400, 1);
            const int y = (step_ * 9) % std::max(height() - 300, 1);
            moving_ = QRect(x, y, 400, 300);
            update();
        });
        timer->start(33);
    }

  protected:
    void paintEvent(QPaintEvent*) override {
        QPainter painter(this);
        const int w = width() / 2;
        const int h = height() / 2;
        // The BGR colours of the video tests, given here as RGB.
        painter.fillRect(0, 0, w, h, QColor(220, 30, 20));
        painter.fillRect(w, 0, width() - w, h, QColor(40, 200, 30));
        painter.fillRect(0, h, w, height() - h, QColor(30, 60, 210));
        painter.fillRect(w, h, width() - w, height() - h, QColor(230, 220, 40));
        for (const auto& rectangle : white_) painter.fillRect(rectangle, Qt::white);
        if (!moving_.isEmpty()) painter.fillRect(moving_, Qt::white);
    }
    void resizeEvent(QResizeEvent*) override { say(QString("size %1x%2").arg(width()).arg(height())); }
    void mouseMoveEvent(QMouseEvent* event) override {
        const QPoint at = event->position().toPoint();
        say(QString("move %1,%2").arg(at.x()).arg(at.y()));
    }
    void mousePressEvent(QMouseEvent* event) override { report("press", event); }
    void mouseReleaseEvent(QMouseEvent* event) override { report("release", event); }
    void wheelEvent(QWheelEvent* event) override {
        say(QString("wheel %1").arg(event->angleDelta().y() / 120));
    }
    void keyPressEvent(QKeyEvent* event) override {
        key("key+", event);
        if (!event->isAutoRepeat() && !event->text().isEmpty() && event->text().at(0).isPrint())
            say(QString("text %1").arg(event->text()));
    }
    void keyReleaseEvent(QKeyEvent* event) override { key("key-", event); }

  private:
    static void report(const char* what, QMouseEvent* event) {
        const QPoint at = event->position().toPoint();
        say(QString("%1 %2 %3,%4").arg(what).arg(buttonNumber(event->button())).arg(at.x()).arg(at.y()));
    }
    static void key(const char* what, QKeyEvent* event) {
        if (event->isAutoRepeat()) return;
        // Wayland gives XKB key codes: the kernel's plus 8.
        say(QString("%1 %2").arg(what).arg(static_cast<int>(event->nativeScanCode()) - 8));
    }

    std::vector<QRect> white_;
    QRect moving_;
    int step_ = 0;
};

}  // namespace

int main(int argc, char** argv) {
    QApplication application(argc, argv);
    Quadrants window;
    std::string pending;
    QSocketNotifier input(STDIN_FILENO, QSocketNotifier::Read);
    QObject::connect(&input, &QSocketNotifier::activated, [&] {
        char buffer[256];
        const ssize_t n = ::read(STDIN_FILENO, buffer, sizeof buffer);
        if (n <= 0) {
            application.quit();
            return;
        }
        pending.append(buffer, static_cast<size_t>(n));
        size_t end;
        while ((end = pending.find('\n')) != std::string::npos) {
            const std::string line = pending.substr(0, end);
            pending.erase(0, end + 1);
            int x = 0, y = 0, w = 0, h = 0;
            if (std::sscanf(line.c_str(), "paint %d %d %d %d", &x, &y, &w, &h) == 4) {
                window.paintWhite(QRect(x, y, w, h));
            }
        }
    });
    if (argc > 1 && std::string(argv[1]) == "--animate") window.animate();
    window.showFullScreen();
    return application.exec();
}
