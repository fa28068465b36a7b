#include "platform/linux/qt/QtClipboardPasteboard.h"

#include <QBuffer>
#include <QClipboard>
#include <QGuiApplication>
#include <QImage>
#include <QMimeData>
#include <QThread>
#include <atomic>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>

#include "platform/linux/x11/X11Connection.h"

namespace kavro::platform {

namespace {

// The thread Qt's clipboard lives on, and a counter of its changes. One per
// process for its whole life: Qt cannot start a second application on another
// thread once one has ended. At exit its thread is left idle in its loop.
class QtClipboardHost {
  public:
    // The host, or null with the reason (tried again on the next call).
    static QtClipboardHost* shared(std::string& failure) {
        static std::mutex mutex;
        static QtClipboardHost* current = nullptr;
        std::lock_guard lock(mutex);
        if (current) return current;
        auto host = std::unique_ptr<QtClipboardHost>(new QtClipboardHost);
        if (!host->begin(failure)) return nullptr;
        current = host.release();
        return current;
    }

    // Runs fn on the GUI thread and waits for it.
    void invoke(const std::function<void()>& fn) {
        if (QThread::currentThread() == context_->thread()) {
            fn();
        } else {
            QMetaObject::invokeMethod(context_, fn, Qt::BlockingQueuedConnection);
        }
    }
    int64_t changeCount() const { return changes_.load(); }

  private:
    QtClipboardHost() = default;

    bool begin(std::string& failure) {
        if (QCoreApplication::instance()) {
            if (!qobject_cast<QGuiApplication*>(QCoreApplication::instance())) {
                failure = "the application has no GUI";
                return false;
            }
            context_ = new QObject;
            context_->moveToThread(QCoreApplication::instance()->thread());
            invoke([this] { connect(); });
            return true;
        }
        // Qt ends the process when it cannot reach the display, so look first.
        if (!X11Connection::open(failure)) return false;
        std::thread([this] {
            pthread_setname_np(pthread_self(), "kavro.clipboard");
            static char name[] = "kavro";
            static char platformOption[] = "-platform";
            static char platform[] = "xcb";
            static char* argv[] = {name, platformOption, platform, nullptr};
            static int argc = 3;
            QGuiApplication application(argc, argv);
            QObject context;
            context_ = &context;
            connect();
            {
                std::lock_guard lock(startMutex_);
                started_ = true;
            }
            startedChanged_.notify_all();
            // Not QGuiApplication::exec(): that starts the accessibility bridge, which
            // connects to the session bus and, where none is set, launches one for
            // the display. A clipboard has nothing to make accessible.
            QCoreApplication::exec();
        }).detach();
        std::unique_lock lock(startMutex_);
        startedChanged_.wait(lock, [this] { return started_; });
        return true;
    }

    void connect() {
        QObject::connect(QGuiApplication::clipboard(), &QClipboard::changed, context_,
                         [this](QClipboard::Mode mode) {
                             if (mode == QClipboard::Clipboard) ++changes_;
                         });
    }

    QObject* context_ = nullptr;
    std::mutex startMutex_;
    std::condition_variable startedChanged_;
    bool started_ = false;
    std::atomic<int64_t> changes_{0};
};

QByteArray toByteArray(const Bytes& bytes) {
    return QByteArray(reinterpret_cast<const char*>(bytes.data()), static_cast<qsizetype>(bytes.size()));
}

Bytes toBytes(const QByteArray& array) {
    return Bytes(array.begin(), array.end());
}

class QtClipboardPasteboard final : public Pasteboard {
  public:
    int64_t changeCount() override {
        auto host = this->host();
        return host ? host->changeCount() : 0;
    }

    std::optional<std::string> uriList() override {
        std::optional<std::string> result;
        read([&](const QMimeData& data) {
            if (data.hasFormat("text/uri-list")) result = data.data("text/uri-list").toStdString();
        });
        return result;
    }

    std::optional<Bytes> pngData() override {
        std::optional<Bytes> result;
        read([&](const QMimeData& data) {
            if (!data.hasFormat("image/png")) return;
            const QByteArray png = data.data("image/png");
            if (!png.isEmpty()) result = toBytes(png);
        });
        return result;
    }

    std::optional<Bytes> otherImageAsPNG() override {
        std::optional<Bytes> result;
        read([&](const QMimeData& data) {
            for (const QString& format : data.formats()) {
                if (!format.startsWith("image/") || format == "image/png") continue;
                const QImage image = QImage::fromData(data.data(format));
                if (image.isNull()) continue;
                QByteArray png;
                QBuffer buffer(&png);
                buffer.open(QIODevice::WriteOnly);
                if (image.save(&buffer, "PNG") && !png.isEmpty()) {
                    result = toBytes(png);
                    return;
                }
            }
        });
        return result;
    }

    std::optional<std::string> text() override {
        std::optional<std::string> result;
        read([&](const QMimeData& data) {
            if (data.hasText()) result = data.text().toStdString();
        });
        return result;
    }

    void clearContents() override {
        if (auto host = this->host())
            host->invoke([] { QGuiApplication::clipboard()->clear(QClipboard::Clipboard); });
    }

    void writeText(const std::string& text) override {
        if (auto host = this->host()) {
            host->invoke([&] {
                auto* data = new QMimeData;
                data->setText(QString::fromStdString(text));
                QGuiApplication::clipboard()->setMimeData(data, QClipboard::Clipboard);
            });
        }
    }

    std::string unavailableReason() override {
        host();
        std::lock_guard lock(mutex_);
        return failure_;
    }

    void writePNG(const Bytes& png) override {
        if (auto host = this->host()) {
            host->invoke([&] {
                auto* data = new QMimeData;
                const QByteArray bytes = toByteArray(png);
                // Requesters of image/png get these very bytes; Qt offers the decoded
                // picture in its other image types.
                data->setData("image/png", bytes);
                QImage image;
                if (image.loadFromData(bytes, "PNG")) data->setImageData(image);
                QGuiApplication::clipboard()->setMimeData(data, QClipboard::Clipboard);
            });
        }
    }

  private:
    QtClipboardHost* host() {
        std::lock_guard lock(mutex_);
        if (!host_ && failure_.empty()) {
            host_ = QtClipboardHost::shared(failure_);
            if (!host_ && failure_.empty()) failure_ = "no clipboard";
        }
        return host_;
    }

    void read(const std::function<void(const QMimeData&)>& reader) {
        if (auto host = this->host()) {
            host->invoke([&] {
                if (const QMimeData* data = QGuiApplication::clipboard()->mimeData(QClipboard::Clipboard)) {
                    reader(*data);
                }
            });
        }
    }

    std::mutex mutex_;
    QtClipboardHost* host_ = nullptr;
    std::string failure_;
};

}  // namespace

std::shared_ptr<Pasteboard> makeQtClipboardPasteboard() {
    return std::make_shared<QtClipboardPasteboard>();
}

}  // namespace kavro::platform
