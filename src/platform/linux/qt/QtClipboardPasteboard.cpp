#include "platform/linux/qt/QtClipboardPasteboard.h"

#include <QBuffer>
#include <QClipboard>
#include <QGuiApplication>
#include <QImage>
#include <QImageReader>
#include <QMimeData>
#include <QThread>
#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "platform/linux/qt/QtDisplayLoss.h"
#include "platform/linux/x11/ReopeningX11ClipboardSelection.h"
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
        if (qtDisplayConnectionLost()) return;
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
                qtDisplayConnectionLost()) {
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

// Any picture Qt decodes, as PNG; none when it does not decode.
std::optional<Bytes> pngOf(const QByteArray& encoded) {
    const QImage image = QImage::fromData(encoded);
    if (image.isNull()) return std::nullopt;
    QByteArray png;
    QBuffer buffer(&png);
    buffer.open(QIODevice::WriteOnly);
    if (!image.save(&buffer, "PNG") || png.isEmpty()) return std::nullopt;
    return toBytes(png);
}

// The PNG's bytes as Qt holds them and the picture decoded from them; for
// XWayland's selection, which has no Qt to convert on request, also the picture
// in the other types readers commonly ask for.
class QtPreparedPNG final : public PreparedPNG {
  public:
    QtPreparedPNG(Bytes png, QByteArray qtBytes, QImage decoded,
                  std::vector<std::pair<std::string, Bytes>> encodings)
        : PreparedPNG(std::move(png)),
          bytes(std::move(qtBytes)),
          image(std::move(decoded)),
          otherTypes(std::move(encodings)) {}

    const QByteArray bytes;
    const QImage image;
    const std::vector<std::pair<std::string, Bytes>> otherTypes;
};

// The targets by which X clients ask for text, in the order a reader prefers them.
const char* const textTargets[] = {"text/plain;charset=utf-8", "UTF8_STRING", "text/plain"};

// The clipboard through XWayland's selection, for a Wayland window or a
// window-less process of a Wayland session: the desktop joins it to the
// Wayland clipboard, which a Wayland client may read and write only while one
// of its windows has the keyboard. While XWayland is gone (the desktop starts
// it on demand, and may end or restart it) reads find nothing and writes do
// nothing; the selection opens again when it is back.
class XWaylandClipboard {
  public:
    int64_t changeCount() { return selection_.changeCount(); }
    std::string unavailableReason() {
        const std::string reason = selection_.unavailableReason();
        return reason.empty() ? reason : "XWayland does not answer: " + reason;
    }

    std::optional<std::string> uriList() {
        auto bytes = read("text/uri-list");
        if (!bytes) return std::nullopt;
        return std::string(bytes->begin(), bytes->end());
    }
    std::optional<Bytes> pngData() {
        auto bytes = read("image/png");
        if (!bytes || bytes->empty()) return std::nullopt;
        return bytes;
    }
    std::optional<OfferedImage> otherImage() {
        const auto selection = selection_.live();
        if (!selection) return std::nullopt;
        const QList<QByteArray> readable = QImageReader::supportedMimeTypes();
        for (const std::string& target : selection->targets()) {
            if (target.rfind("image/", 0) != 0 || target == "image/png" ||
                !readable.contains(QByteArray::fromStdString(target)))
                continue;
            auto bytes = selection->read(target);
            if (!bytes || bytes->empty()) continue;
            return OfferedImage{target, std::move(*bytes)};
        }
        return std::nullopt;
    }
    std::optional<std::string> text() {
        const auto selection = selection_.live();
        if (!selection) return std::nullopt;
        const auto offered = selection->targets();
        for (const char* target : textTargets) {
            if (std::find(offered.begin(), offered.end(), target) == offered.end()) continue;
            if (auto bytes = selection->read(target)) return std::string(bytes->begin(), bytes->end());
        }
        // Latin-1, the oldest clients' only text.
        if (std::find(offered.begin(), offered.end(), "STRING") != offered.end()) {
            if (auto bytes = selection->read("STRING")) {
                return QString::fromLatin1(toByteArray(*bytes)).toStdString();
            }
        }
        return std::nullopt;
    }
    void clearContents() { own({}); }
    void writeText(const std::string& text) {
        const Bytes bytes(text.begin(), text.end());
        std::vector<std::pair<std::string, Bytes>> offers;
        for (const char* target : textTargets) offers.emplace_back(target, bytes);
        own(std::move(offers));
    }
    void writePNG(const QtPreparedPNG& png) {
        std::vector<std::pair<std::string, Bytes>> offers = {{"image/png", png.png}};
        for (const auto& offer : png.otherTypes) offers.push_back(offer);
        own(std::move(offers));
    }

  private:
    std::optional<Bytes> read(const std::string& target) {
        const auto selection = selection_.live();
        return selection ? selection->read(target) : std::nullopt;
    }
    void own(std::vector<std::pair<std::string, Bytes>> offers) {
        if (const auto selection = selection_.live()) selection->own(std::move(offers));
    }

    ReopeningX11ClipboardSelection selection_;
};

class QtClipboardPasteboard final : public Pasteboard {
  public:
    int64_t changeCount() override {
        if (auto* x = xwayland()) return x->changeCount();
        auto host = this->host();
        return host ? host->changeCount() : 0;
    }

    std::optional<std::string> uriList() override {
        if (auto* x = xwayland()) return x->uriList();
        std::optional<std::string> result;
        read([&](const QMimeData& data) {
            if (data.hasFormat("text/uri-list")) result = data.data("text/uri-list").toStdString();
        });
        return result;
    }

    std::optional<Bytes> pngData() override {
        if (auto* x = xwayland()) return x->pngData();
        std::optional<Bytes> result;
        read([&](const QMimeData& data) {
            if (!data.hasFormat("image/png")) return;
            const QByteArray png = data.data("image/png");
            if (!png.isEmpty()) result = toBytes(png);
        });
        return result;
    }

    std::optional<OfferedImage> otherImage() override {
        if (auto* x = xwayland()) return x->otherImage();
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
        return pngOf(toByteArray(offered.data));
    }

    std::optional<std::string> text() override {
        if (auto* x = xwayland()) return x->text();
        std::optional<std::string> result;
        read([&](const QMimeData& data) {
            if (data.hasText()) result = data.text().toStdString();
        });
        return result;
    }

    void clearContents() override {
        if (auto* x = xwayland()) return x->clearContents();
        if (auto host = this->host())
            host->invoke([] { QGuiApplication::clipboard()->clear(QClipboard::Clipboard); });
    }

    void writeText(const std::string& text) override {
        if (auto* x = xwayland()) return x->writeText(text);
        if (auto host = this->host()) {
            host->invoke([&] {
                auto* data = new QMimeData;
                data->setText(QString::fromStdString(text));
                QGuiApplication::clipboard()->setMimeData(data, QClipboard::Clipboard);
            });
        }
    }

    std::string unavailableReason() override {
        if (auto* x = xwayland()) return x->unavailableReason();
        host();
        std::lock_guard lock(mutex_);
        return failure_;
    }

    std::shared_ptr<const PreparedPNG> preparePNG(Bytes png) const override {
        QByteArray bytes = toByteArray(png);
        QImage image;
        image.loadFromData(bytes, "PNG");
        std::vector<std::pair<std::string, Bytes>> encodings;
        if (!image.isNull() && throughXWayland()) {
            for (const auto& [target, format] :
                 {std::pair{"image/bmp", "BMP"}, std::pair{"image/jpeg", "JPEG"}}) {
                QByteArray encoded;
                QBuffer buffer(&encoded);
                buffer.open(QIODevice::WriteOnly);
                if (image.save(&buffer, format)) encodings.emplace_back(target, toBytes(encoded));
            }
        }
        return std::make_shared<QtPreparedPNG>(std::move(png), std::move(bytes), std::move(image),
                                               std::move(encodings));
    }

    void writePNG(const PreparedPNG& png) override {
        const auto* prepared = dynamic_cast<const QtPreparedPNG*>(&png);
        if (auto* x = xwayland()) {
            return x->writePNG(prepared ? *prepared : QtPreparedPNG(png.png, {}, {}, {}));
        }
        auto host = this->host();
        if (!host) return;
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

  public:
    explicit QtClipboardPasteboard(bool waylandSession) : waylandSession_(waylandSession) {}

  private:
    // The clipboard through XWayland where there is one, in a Wayland application or a window-less
    // process of a Wayland session; null elsewhere.
    XWaylandClipboard* xwayland() {
        std::lock_guard lock(mutex_);
        if (!xwaylandChosen_) {
            auto* application = qobject_cast<QGuiApplication*>(QCoreApplication::instance());
            // A window-less process of an X11 session, or an application still to come, decides later.
            if (!application && !waylandSession_) return nullptr;
            xwaylandChosen_ = true;
            const bool wayland = application ? QGuiApplication::platformName() == "wayland" : true;
            const char* display = std::getenv("DISPLAY");
            // Without XWayland a Wayland window takes Qt's Wayland clipboard.
            if (wayland && display && *display) xwayland_ = std::make_unique<XWaylandClipboard>();
        }
        return xwayland_.get();
    }
    bool throughXWayland() const {
        std::lock_guard lock(mutex_);
        return xwayland_ != nullptr;
    }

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

    const bool waylandSession_;
    mutable std::mutex mutex_;
    bool xwaylandChosen_ = false;
    std::unique_ptr<XWaylandClipboard> xwayland_;
    QtClipboardHost* host_ = nullptr;
    std::string failure_;
};

}  // namespace

std::shared_ptr<Pasteboard> makeQtClipboardPasteboard(bool waylandSession) {
    return std::make_shared<QtClipboardPasteboard>(waylandSession);
}

}  // namespace kavro::platform
