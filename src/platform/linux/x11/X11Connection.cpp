#include "platform/linux/x11/X11Connection.h"

#include <X11/extensions/XInput2.h>
#include <X11/extensions/XShm.h>
#include <X11/extensions/XTest.h>
#include <X11/extensions/Xge.h>
#include <X11/extensions/dpms.h>
#include <X11/extensions/scrnsaver.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <csetjmp>
#include <cstdlib>
#include <mutex>
#include <thread>

#include "platform/linux/system/LocalXServer.h"
#include "platform/linux/x11/X11DisplayLoss.h"

namespace kavro::platform {

namespace {
std::atomic<uint64_t> protocolErrors{0};

int recordProtocolError(Display*, XErrorEvent*) {
    protocolErrors.fetch_add(1);
    return 0;
}

// Set while this thread is inside XOpenDisplay: the display it makes still has
// Xlib's exit handler, which ends the process once the I/O error handler
// returns, and none of ours can be set before XOpenDisplay returns it.
thread_local std::jmp_buf* displayBeingOpened = nullptr;
// The socket of a display abandoned inside XOpenDisplay, for the opening to close.
thread_local int abandonedSocket = -1;

// Xlib's default I/O error handler ends the process itself, on whichever
// thread met the error, while the others run on; this one returns, and the
// exit handler of the connection (ours below; Xlib's default would end the
// process too) marks it broken and reports the loss instead. A display still
// being opened is left behind unfinished instead: the opening fails.
int continueAfterIOError(Display* display) {
    if (std::jmp_buf* opening = displayBeingOpened) {
        displayBeingOpened = nullptr;
        abandonedSocket = display ? ConnectionNumber(display) : -1;
        std::longjmp(*opening, 1);
    }
    return 0;
}

// Nothing uses an abandoned display again, but its socket would stay open for the life of the
// process: closed here, when it is one (the display may not have had its own yet).
void closeAbandonedSocket() {
    const int fd = abandonedSocket;
    abandonedSocket = -1;
    struct stat info {};
    if (fd > STDERR_FILENO && ::fstat(fd, &info) == 0 && S_ISSOCK(info.st_mode)) ::close(fd);
}

void reportLoss(Display* display) {
    // Xlib takes the display's user lock for the exit it expects and never gives it
    // back: left held, every other thread that touches the display (closing it
    // included) would wait for good.
    XUnlockDisplay(display);
    const char* name = DisplayString(display);
    reportX11DisplayLost(std::string("X server connection broke display=") + (name ? name : "-"));
}

void markBroken(Display* display, void* flag) {
    static_cast<std::atomic<bool>*>(flag)->store(true);
    reportLoss(display);
}

void reportOnly(Display* display, void*) {
    reportLoss(display);
}

// XOpenDisplay whose server may go away at any moment: null when it does
// before the display is made (the half-made one is abandoned, its socket
// closed: without its server Xlib cannot close it), which is a failed opening,
// no loss of a connection; the display it returns reports a loss from its
// first request on.
Display* openDisplay(const char* name) {
    std::jmp_buf opening;
    if (setjmp(opening) != 0) {
        closeAbandonedSocket();
        return nullptr;
    }
    displayBeingOpened = &opening;
    Display* display = XOpenDisplay(name);
    displayBeingOpened = nullptr;
    if (display) XSetIOErrorExitHandler(display, reportOnly, nullptr);
    return display;
}

// Xlib's extension libraries keep one process-wide record per extension, created
// unguarded the first time any display uses it; every extension the server has also
// registers with the generic-event record, which is even destroyed when its last
// display closes and made again by the next use. Two threads doing either at once
// lose a record or free one in use. So a connection registers the extensions we use
// as it opens, and opening and closing take turns: records are made and destroyed
// only here, and a display that is open keeps them. (XInput is left to its users:
// its version query is remembered per connection.)
std::mutex& extensionRecordsMutex() {
    static std::mutex mutex;
    return mutex;
}

void registerExtensions(Display* display) {
    int event = 0;
    int error = 0;
    int major = 0;
    int minor = 0;
    XGEQueryExtension(display, &event, &error);
    DPMSQueryExtension(display, &event, &error);
    XScreenSaverQueryExtension(display, &event, &error);
    XShmQueryExtension(display);
    XTestQueryExtension(display, &event, &error, &major, &minor);
}

// Root reaches only the server behind the display's path socket (Xlib would try the abstract
// name first, which any account can bind), with the cookie of a file it read itself rather than
// one Xlib would open by name.
Display* openAsRoot(const std::string& name, std::string& error) {
    const auto trusted = greeterAccountShowing(name);
    const auto number = checkXServerSocket(name, trusted, error);
    if (!number) return nullptr;
    std::optional<XAuthorityEntry> cookie;
    if (const char* named = std::getenv("XAUTHORITY"); named && named[0] != '\0') {
        std::vector<uid_t> owners{0};
        if (trusted) owners.push_back(*trusted);
        const auto bytes = readXAuthorityFile(named, owners, error);
        if (!bytes) {
            error = std::string("the authority ") + named + " of display " + name + " is unusable: " + error;
            return nullptr;
        }
        cookie = displayCookie(*bytes, *number);
        if (!cookie) {
            error = std::string("the authority ") + named + " holds no cookie for display " + name;
            return nullptr;
        }
    }
    // The authorization Xlib sends is process-wide: one opening at a time sets and clears it.
    static std::mutex authorizationMutex;
    std::lock_guard lock(authorizationMutex);
    if (cookie) {
        XSetAuthorization(cookie->name.data(), static_cast<int>(cookie->name.size()), cookie->data.data(),
                          static_cast<int>(cookie->data.size()));
    }
    Display* display = nullptr;
    std::string failure;
    std::thread([&] {
        if (leaveSharedAbstractSockets(failure)) display = openDisplay(name.c_str());
    }).join();
    XSetAuthorization(nullptr, 0, nullptr, 0);
    ucred peer{};
    if (display && !isXServerPeer(ConnectionNumber(display), trusted, peer, failure)) {
        std::lock_guard records(extensionRecordsMutex());
        XCloseDisplay(display);
        display = nullptr;
    }
    if (!display) error = failure.empty() ? "cannot open X display " + name : failure;
    return display;
}

void initialiseXlibOnce() {
    static std::once_flag once;
    std::call_once(once, [] {
        XInitThreads();
        XSetErrorHandler(recordProtocolError);
        XSetIOErrorHandler(continueAfterIOError);
    });
}
}  // namespace

std::unique_ptr<X11Connection> X11Connection::open(std::string& error) {
    initialiseXlibOnce();
    const char* name = std::getenv("DISPLAY");
    if (!name || !*name) {
        error = "no X display (DISPLAY is not set)";
        return nullptr;
    }
    Display* display = ::geteuid() == 0 ? openAsRoot(name, error) : openDisplay(name);
    if (!display) {
        if (::geteuid() != 0) error = std::string("cannot open X display ") + name;
        return nullptr;
    }
    // Broken from here on, rather than ending the process, when the server goes away now.
    auto connection = std::unique_ptr<X11Connection>(new X11Connection(display));
    {
        std::lock_guard lock(extensionRecordsMutex());
        registerExtensions(display);
    }
    return connection;
}

X11Connection::X11Connection(Display* display)
    : display_(display), broken_(std::make_shared<std::atomic<bool>>(false)) {
    XSetIOErrorExitHandler(display_, markBroken, broken_.get());
}

X11Connection::~X11Connection() {
    std::lock_guard lock(extensionRecordsMutex());
    XCloseDisplay(display_);
}

void X11Connection::surviveServerLoss(Display* display) {
    initialiseXlibOnce();
    // Whoever opened it may have replaced the process's handlers: the I/O one with one that ends
    // the process, the protocol one with one that hides the errors `checked` counts.
    XSetErrorHandler(recordProtocolError);
    XSetIOErrorHandler(continueAfterIOError);
    if (display) XSetIOErrorExitHandler(display, reportOnly, nullptr);
}

uint64_t X11Connection::protocolErrorCount() {
    return protocolErrors.load();
}

X11Connection* X11ConnectionHolder::get(std::string& error) {
    if (connection_ && connection_->isBroken()) connection_.reset();
    if (!connection_) connection_ = X11Connection::open(error);
    return connection_.get();
}

bool X11Connection::selectRawEvents(std::initializer_list<int> types, int& opcode) {
    int event = 0;
    int error = 0;
    if (!XQueryExtension(display_, "XInputExtension", &opcode, &event, &error)) return false;
    int major = 2;
    int minor = 2;
    if (XIQueryVersion(display_, &major, &minor) != Success) return false;
    std::array<unsigned char, XIMaskLen(XI_LASTEVENT)> bits{};
    for (int type : types) XISetMask(bits.data(), type);
    XIEventMask mask{XIAllMasterDevices, static_cast<int>(bits.size()), bits.data()};
    XISelectEvents(display_, DefaultRootWindow(display_), &mask, 1);
    XSync(display_, False);
    return true;
}

std::optional<X11Connection::RawEvent> X11Connection::nextRawEvent(int opcode) {
    if (isBroken() || XPending(display_) <= 0) return std::nullopt;
    XEvent event;
    XNextEvent(display_, &event);
    XGenericEventCookie* cookie = &event.xcookie;
    if (cookie->type != GenericEvent || cookie->extension != opcode || !XGetEventData(display_, cookie)) {
        return RawEvent{};
    }
    const auto* raw = static_cast<const XIRawEvent*>(cookie->data);
    const RawEvent result{cookie->evtype, raw->detail, raw->sourceid};
    XFreeEventData(display_, cookie);
    return result;
}

}  // namespace kavro::platform
