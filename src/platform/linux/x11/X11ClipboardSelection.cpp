#include "platform/linux/x11/X11ClipboardSelection.h"

#include <X11/Xatom.h>
#include <X11/extensions/Xfixes.h>
#include <poll.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <future>
#include <list>
#include <map>

#include "platform/linux/system/WatcherThread.h"
#include "platform/linux/x11/X11Connection.h"

namespace kavro::platform {

namespace {

using Clock = std::chrono::steady_clock;

// A sender that stops taking pieces of a large content is given up after this long.
constexpr auto abandonedTransfer = std::chrono::seconds(30);

Clock::time_point after(double seconds) {
    return Clock::now() + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
}

}  // namespace

struct X11ClipboardSelection::State {
    std::unique_ptr<X11Connection> connection;
    Display* display = nullptr;
    Window window = 0;
    int fixesEventBase = 0;
    std::map<std::string, Atom> atoms;
    size_t chunkBytes = 0;
    WatcherThread thread;
    // The thread has left its loop (the server went away): it takes no more work.
    std::atomic<bool> ended{false};

    std::mutex jobsMutex;
    std::deque<std::function<void(State&)>> jobs;

    // What this process offers while it owns the selection.
    bool owning = false;
    std::vector<std::pair<Atom, Bytes>> offers;

    // One read at a time; the next waits behind it.
    struct Read {
        Atom target = 0;
        Clock::time_point deadline;
        std::function<void(std::optional<Bytes>)> done;
        bool started = false;
        bool incremental = false;
        Bytes data;
    };
    std::deque<Read> reads;

    // Large contents handed out piece by piece.
    struct Transfer {
        Window requestor = 0;
        Atom property = 0;
        Atom type = 0;
        Bytes data;
        size_t offset = 0;
        Clock::time_point lastProgress;
    };
    std::list<Transfer> transfers;

    Atom atom(const std::string& name) {
        auto found = atoms.find(name);
        if (found != atoms.end()) return found->second;
        const Atom value = XInternAtom(display, name.c_str(), False);
        atoms[name] = value;
        return value;
    }
    std::string name(Atom value) {
        char* text = XGetAtomName(display, value);
        if (!text) return {};
        std::string result(text);
        XFree(text);
        return result;
    }
    Atom clipboard() { return atom("CLIPBOARD"); }
    Atom incoming() { return atom("_KAVRO_CLIPBOARD"); }

    // The whole property, deleted once read; none when missing.
    std::optional<std::pair<Atom, Bytes>> takeProperty(Window owner, Atom property) {
        Atom type = 0;
        int format = 0;
        unsigned long items = 0;
        unsigned long remaining = 0;
        unsigned char* data = nullptr;
        if (XGetWindowProperty(display, owner, property, 0, 0x1fffffff, True, AnyPropertyType, &type, &format,
                               &items, &remaining, &data) != Success) {
            return std::nullopt;
        }
        if (type == None) {
            if (data) XFree(data);
            return std::nullopt;
        }
        // Xlib hands 32-bit items as longs.
        const size_t itemBytes = format == 32 ? sizeof(long) : static_cast<size_t>(format / 8);
        Bytes bytes;
        if (format == 32) {
            const auto* values = reinterpret_cast<const long*>(data);
            for (unsigned long i = 0; i < items; ++i) {
                const auto value = static_cast<uint32_t>(values[i]);
                const auto* raw = reinterpret_cast<const uint8_t*>(&value);
                bytes.insert(bytes.end(), raw, raw + 4);
            }
        } else if (data) {
            bytes.assign(data, data + items * itemBytes);
        }
        if (data) XFree(data);
        return std::make_pair(type, std::move(bytes));
    }

    void startNextRead() {
        if (reads.empty() || reads.front().started) return;
        Read& read = reads.front();
        read.started = true;
        if (owning) {
            // Our own content, without a round trip through the server.
            std::optional<Bytes> result;
            if (read.target == atom("TARGETS")) {
                result = targetList();
            } else {
                for (const auto& [target, data] : offers) {
                    if (target == read.target) result = data;
                }
            }
            finishRead(std::move(result));
            return;
        }
        XDeleteProperty(display, window, incoming());
        XConvertSelection(display, clipboard(), read.target, incoming(), window, CurrentTime);
        XFlush(display);
    }

    void finishRead(std::optional<Bytes> result) {
        if (reads.empty()) return;
        auto done = std::move(reads.front().done);
        reads.pop_front();
        done(std::move(result));
        startNextRead();
    }

    Bytes targetList() {
        std::vector<Atom> list = {atom("TARGETS"), atom("TIMESTAMP")};
        for (const auto& offer : offers) list.push_back(offer.first);
        Bytes bytes;
        for (Atom value : list) {
            const auto item = static_cast<uint32_t>(value);
            const auto* raw = reinterpret_cast<const uint8_t*>(&item);
            bytes.insert(bytes.end(), raw, raw + 4);
        }
        return bytes;
    }

    void selectionNotify(const XSelectionEvent& event) {
        if (reads.empty() || !reads.front().started || reads.front().incremental) return;
        if (event.property == None) {
            finishRead(std::nullopt);
            return;
        }
        auto property = takeProperty(window, event.property);
        if (!property) {
            finishRead(std::nullopt);
            return;
        }
        if (property->first == atom("INCR")) {
            // The pieces follow as new values of the property; each is taken by deleting it.
            reads.front().incremental = true;
            reads.front().deadline = Clock::now() + abandonedTransfer;
            return;
        }
        finishRead(std::move(property->second));
    }

    void propertyNotify(const XPropertyEvent& event) {
        if (event.window == window && event.atom == incoming() && event.state == PropertyNewValue &&
            !reads.empty() && reads.front().incremental) {
            auto piece = takeProperty(window, incoming());
            if (!piece) return;
            if (piece->second.empty()) {
                finishRead(std::move(reads.front().data));
                return;
            }
            Bytes& data = reads.front().data;
            data.insert(data.end(), piece->second.begin(), piece->second.end());
            reads.front().deadline = Clock::now() + abandonedTransfer;
            return;
        }
        if (event.state != PropertyDelete) return;
        for (auto it = transfers.begin(); it != transfers.end(); ++it) {
            if (it->requestor != event.window || it->property != event.atom) continue;
            const size_t length = std::min(chunkBytes, it->data.size() - it->offset);
            XChangeProperty(display, it->requestor, it->property, it->type, 8, PropModeReplace,
                            it->data.data() + it->offset, static_cast<int>(length));
            it->offset += length;
            it->lastProgress = Clock::now();
            // The empty piece after the last one ends the transfer.
            if (length == 0) {
                XSelectInput(display, it->requestor, NoEventMask);
                transfers.erase(it);
            }
            XFlush(display);
            return;
        }
    }

    void selectionRequest(const XSelectionRequestEvent& request) {
        XSelectionEvent answer{};
        answer.type = SelectionNotify;
        answer.display = display;
        answer.requestor = request.requestor;
        answer.selection = request.selection;
        answer.target = request.target;
        answer.time = request.time;
        // Old clients name no property: the target stands for it.
        const Atom property = request.property == None ? request.target : request.property;
        answer.property = serve(request.requestor, request.target, property) ? property : None;
        XSendEvent(display, request.requestor, False, NoEventMask, reinterpret_cast<XEvent*>(&answer));
        XFlush(display);
    }

    bool serve(Window requestor, Atom target, Atom property) {
        if (!owning) return false;
        if (target == atom("TARGETS")) {
            const Bytes list = targetList();
            XChangeProperty(display, requestor, property, XA_ATOM, 32, PropModeReplace,
                            reinterpret_cast<const unsigned char*>(atomsAsLongs(list).data()),
                            static_cast<int>(list.size() / 4));
            return true;
        }
        if (target == atom("TIMESTAMP")) {
            const long time = CurrentTime;
            XChangeProperty(display, requestor, property, XA_INTEGER, 32, PropModeReplace,
                            reinterpret_cast<const unsigned char*>(&time), 1);
            return true;
        }
        for (const auto& [offered, data] : offers) {
            if (offered != target) continue;
            if (data.size() <= chunkBytes) {
                XChangeProperty(display, requestor, property, target, 8, PropModeReplace, data.data(),
                                static_cast<int>(data.size()));
                return true;
            }
            // Too large for one request: announced with its size, then piece by piece as the
            // requestor deletes each one.
            XSelectInput(display, requestor, PropertyChangeMask);
            const long size = static_cast<long>(data.size());
            XChangeProperty(display, requestor, property, atom("INCR"), 32, PropModeReplace,
                            reinterpret_cast<const unsigned char*>(&size), 1);
            transfers.push_back({requestor, property, target, data, 0, Clock::now()});
            return true;
        }
        return false;
    }

    static std::vector<long> atomsAsLongs(const Bytes& list) {
        std::vector<long> values;
        for (size_t i = 0; i + 4 <= list.size(); i += 4) {
            uint32_t value = 0;
            std::memcpy(&value, list.data() + i, 4);
            values.push_back(static_cast<long>(value));
        }
        return values;
    }

    void expire() {
        const auto now = Clock::now();
        if (!reads.empty() && reads.front().started && now >= reads.front().deadline)
            finishRead(std::nullopt);
        transfers.remove_if([&](const Transfer& t) { return now - t.lastProgress > abandonedTransfer; });
    }

    int waitMilliseconds() const {
        if (reads.empty()) return transfers.empty() ? -1 : 1000;
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(reads.front().deadline - Clock::now());
        return static_cast<int>(std::clamp<int64_t>(left.count() + 1, 1, 1000));
    }
};

std::unique_ptr<X11ClipboardSelection> X11ClipboardSelection::open(std::string& error) {
    auto connection = X11Connection::open(error);
    if (!connection) return nullptr;
    Display* display = connection->display();
    int eventBase = 0;
    int errorBase = 0;
    if (!XFixesQueryExtension(display, &eventBase, &errorBase)) {
        error = "the X server has no XFixes";
        return nullptr;
    }
    auto state = std::make_unique<State>();
    state->display = display;
    state->connection = std::move(connection);
    state->fixesEventBase = eventBase;
    state->window = XCreateSimpleWindow(display, DefaultRootWindow(display), -10, -10, 1, 1, 0, 0, 0);
    XSelectInput(display, state->window, PropertyChangeMask);
    XFixesSelectSelectionInput(display, state->window, state->clipboard(), XFixesSetSelectionOwnerNotifyMask);
    // Room for the request's own header.
    state->chunkBytes = std::min<size_t>(size_t(XMaxRequestSize(display)) * 4 - 1024, 256 * 1024);
    // Owner changes are counted from here on; one made before is told apart by the owner found now.
    const bool owned = XGetSelectionOwner(display, state->clipboard()) != None;
    XSync(display, False);
    auto selection = std::unique_ptr<X11ClipboardSelection>(new X11ClipboardSelection(std::move(state)));
    selection->hadOwnerAtOpen_ = owned;
    selection->state_->thread.start("kavro.x11.clipboard", [raw = selection.get()] { raw->run(); });
    return selection;
}

X11ClipboardSelection::X11ClipboardSelection(std::unique_ptr<State> state) : state_(std::move(state)) {}

X11ClipboardSelection::~X11ClipboardSelection() {
    state_->thread.stop();
    for (auto& read : state_->reads) read.done(std::nullopt);
    if (isBroken()) return;
    XDestroyWindow(state_->display, state_->window);
    XSync(state_->display, False);
}

bool X11ClipboardSelection::isBroken() const {
    return state_->connection->isBroken();
}

void X11ClipboardSelection::run() {
    State& s = *state_;
    const int fd = ConnectionNumber(s.display);
    while (!s.thread.isStopping() && !s.connection->isBroken()) {
        std::deque<std::function<void(State&)>> jobs;
        {
            std::lock_guard lock(s.jobsMutex);
            jobs.swap(s.jobs);
        }
        for (auto& job : jobs) job(s);
        while (XPending(s.display) > 0) {
            XEvent event;
            XNextEvent(s.display, &event);
            if (event.type == s.fixesEventBase + XFixesSelectionNotify) {
                const auto& notice = reinterpret_cast<const XFixesSelectionNotifyEvent&>(event);
                // Our own takes are counted when made.
                if (notice.owner != s.window) changes_.fetch_add(1);
                continue;
            }
            switch (event.type) {
                case SelectionNotify:
                    s.selectionNotify(event.xselection);
                    break;
                case SelectionRequest:
                    s.selectionRequest(event.xselectionrequest);
                    break;
                case SelectionClear:
                    s.owning = false;
                    s.offers.clear();
                    break;
                case PropertyNotify:
                    s.propertyNotify(event.xproperty);
                    break;
                default:
                    break;
            }
        }
        s.expire();
        s.thread.wait(fd, POLLIN, s.waitMilliseconds());
    }
    if (!s.connection->isBroken()) return;
    // No answer will come: the waiting reads end now, and so does every later call.
    s.ended = true;
    std::deque<State::Read> reads;
    reads.swap(s.reads);
    for (auto& read : reads) read.done(std::nullopt);
}

bool X11ClipboardSelection::onThread(std::function<void(State&)> work) {
    if (state_->ended) return false;
    auto finished = std::make_shared<std::promise<void>>();
    auto future = finished->get_future();
    {
        std::lock_guard lock(state_->jobsMutex);
        state_->jobs.push_back([work = std::move(work), finished](State& s) {
            work(s);
            finished->set_value();
        });
    }
    state_->thread.wake();
    // A stopping or ended thread takes no more work (and touches none of the caller's values).
    while (future.wait_for(std::chrono::milliseconds(100)) != std::future_status::ready) {
        if (state_->thread.isStopping() || state_->ended) return false;
    }
    return true;
}

std::vector<std::string> X11ClipboardSelection::targets(double timeoutSeconds) {
    std::vector<std::string> names;
    const auto list = read("TARGETS", timeoutSeconds);
    if (!list) return names;
    onThread([&](State& s) {
        for (long value : State::atomsAsLongs(*list)) names.push_back(s.name(static_cast<Atom>(value)));
    });
    return names;
}

std::optional<Bytes> X11ClipboardSelection::read(const std::string& target, double timeoutSeconds) {
    auto result = std::make_shared<std::promise<std::optional<Bytes>>>();
    auto future = result->get_future();
    const auto deadline = after(timeoutSeconds);
    const bool asked = onThread([&](State& s) {
        State::Read read;
        read.target = s.atom(target);
        read.deadline = deadline;
        read.done = [result](std::optional<Bytes> bytes) { result->set_value(std::move(bytes)); };
        s.reads.push_back(std::move(read));
        s.startNextRead();
    });
    if (!asked) return std::nullopt;
    // The thread gives every read an answer by its deadline, or at once when its server goes away; a
    // larger content may take longer.
    if (future.wait_until(deadline + abandonedTransfer) != std::future_status::ready) return std::nullopt;
    return future.get();
}

void X11ClipboardSelection::own(std::vector<std::pair<std::string, Bytes>> offers) {
    onThread([&](State& s) {
        s.offers.clear();
        for (auto& [target, data] : offers) s.offers.emplace_back(s.atom(target), std::move(data));
        s.transfers.clear();
        XSetSelectionOwner(s.display, s.clipboard(), s.window, CurrentTime);
        s.owning = XGetSelectionOwner(s.display, s.clipboard()) == s.window;
        changes_.fetch_add(1);
    });
}

}  // namespace kavro::platform
