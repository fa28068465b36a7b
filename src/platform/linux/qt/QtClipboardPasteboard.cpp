#include "platform/linux/qt/QtClipboardPasteboard.h"

#include <QBuffer>
#include <QClipboard>
#include <QGuiApplication>
#include <QImage>
#include <QImageReader>
#include <QMimeData>
#include <QThread>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>

#include "platform/linux/qt/QtDisplayLoss.h"
#include "platform/linux/x11/X11Connection.h"
#include "platform/linux/x11/X11DisplayLoss.h"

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

    // Runs fn on the GUI thread and waits for it; once the X server is gone the
    // GUI thread takes no more calls, and a call still waiting is given up.
    void invoke(const std::function<void()>& fn) {
        if (QThread::currentThread() == context_->thread()) {
            fn();
            return;
        }
        struct Call {
            std::mutex mutex;
            std::condition_variable finished;
            bool done = false;
            bool abandoned = false;
        };
        auto call = std::make_shared<Call>();
        if (x11DisplayLost()) return;
        QMetaObject::invokeMethod(
            context_,
            [call, &fn] {
                std::lock_guard lock(call->mutex);
                if (call->abandoned) return;
                fn();
                call->done = true;
                call->finished.notify_all();
            },
            Qt::QueuedConnection);
        std::unique_lock lock(call->mutex);
        while (!call->done) {
            if (!call->finished.wait_for(lock, std::chrono::milliseconds(100), [&] { return call->done; }) &&
                x11DisplayLost()) {
                call->abandoned = true;
                return;
            }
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
            guardQtDisplayConnection();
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

// The PNG's bytes as Qt holds them and the picture decoded from them.
class QtPreparedPNG final : public PreparedPNG {
  public:
    QtPreparedPNG(Bytes png, QByteArray qtBytes, QImage decoded)
        : PreparedPNG(std::move(png)), bytes(std::move(qtBytes)), image(std::move(decoded)) {}

    const QByteArray bytes;
    const QImage image;
};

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

    std::optional<OfferedImage> otherImage() override {
        std::optional<OfferedImage> result;
        read([&](const QMimeData& data) {
            const QList<QByteArray> readable = QImageReader::supportedMimeTypes();
            for (const QString& format : data.formats()) {
                if (!format.startsWith("image/") || format == "image/png" ||
                    !readable.contains(format.toLatin1()))
                    continue;
                const QByteArray bytes = data.data(format);
                if (bytes.isEmpty()) continue;
                result = OfferedImage{format.toStdString(), toBytes(bytes)};
                return;
            }
        });
        return result;
    }

    std::optional<Bytes> convertToPNG(const OfferedImage& offered) const override {
        // The bytes decide the format: programs do not always offer a picture under its own type.
        const QImage image = QImage::fromData(toByteArray(offered.data));
        if (image.isNull()) return std::nullopt;
        QByteArray png;
        QBuffer buffer(&png);
        buffer.open(QIODevice::WriteOnly);
        if (!image.save(&buffer, "PNG") || png.isEmpty()) return std::nullopt;
        return toBytes(png);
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

    std::shared_ptr<const PreparedPNG> preparePNG(Bytes png) const override {
        QByteArray bytes = toByteArray(png);
        QImage image;
        image.loadFromData(bytes, "PNG");
        return std::make_shared<QtPreparedPNG>(std::move(png), std::move(bytes), std::move(image));
    }

    void writePNG(const PreparedPNG& png) override {
        auto host = this->host();
        if (!host) return;
        const auto* prepared = dynamic_cast<const QtPreparedPNG*>(&png);
        // Only shared copies of what was made beforehand reach the GUI thread.
        const QByteArray bytes = prepared ? prepared->bytes : toByteArray(png.png);
        const QImage image = prepared ? prepared->image : QImage();
        host->invoke([&] {
            auto* data = new QMimeData;
            // Requesters of image/png get these very bytes; Qt offers the decoded
            // picture in its other image types.
            data->setData("image/png", bytes);
            if (!image.isNull()) data->setImageData(image);
            QGuiApplication::clipboard()->setMimeData(data, QClipboard::Clipboard);
        });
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
