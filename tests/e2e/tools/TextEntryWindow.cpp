// A text-entry window for the end-to-end tests: one line edit in large black
// letters on white, without a frame, at the place and size given on the
// command line ("x y width height"). It reports on standard output, one line
// each: "ready" once shown, "press <x>,<y>" for a button press (root
// coordinates), "text=<text>" whenever its text changes. A press also
// activates the window, as a desktop's click-to-focus would (Xvfb runs no
// window manager). It ends when its standard input closes.
#include <unistd.h>

#include <QApplication>
#include <QLineEdit>
#include <QMouseEvent>
#include <QSocketNotifier>
#include <QTimer>
#include <cstdio>

namespace {

void say(const QString& line) {
    std::printf("%s\n", line.toUtf8().constData());
    std::fflush(stdout);
}

class Entry final : public QLineEdit {
  protected:
    void mousePressEvent(QMouseEvent* event) override {
        const QPoint at = event->globalPosition().toPoint();
        say(QString("press %1,%2").arg(at.x()).arg(at.y()));
        activateWindow();
        QLineEdit::mousePressEvent(event);
    }
};

}  // namespace

int main(int argc, char** argv) {
    QApplication application(argc, argv);
    if (argc != 5) {
        say("usage: x y width height");
        return 2;
    }
    Entry entry;
    entry.setWindowFlags(Qt::FramelessWindowHint);
    entry.setGeometry(atoi(argv[1]), atoi(argv[2]), atoi(argv[3]), atoi(argv[4]));
    QFont font = entry.font();
    font.setPixelSize(atoi(argv[4]) / 2);
    entry.setFont(font);
    entry.setStyleSheet("QLineEdit { background: white; color: black; border: none; }");
    QObject::connect(&entry, &QLineEdit::textChanged, [](const QString& text) { say("text=" + text); });
    QSocketNotifier input(STDIN_FILENO, QSocketNotifier::Read);
    QObject::connect(&input, &QSocketNotifier::activated, [&] {
        char byte;
        if (::read(STDIN_FILENO, &byte, 1) <= 0) application.quit();
    });
    entry.show();
    QTimer::singleShot(200, [] { say("ready"); });
    return application.exec();
}
