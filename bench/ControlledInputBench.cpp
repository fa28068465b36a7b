// The controlled side's input path on a private Xvfb server, inside a pair of
// network namespaces.
//   BM_RecordToXTest: a client in the peer namespace writes 1000 records/s
//     (pointer moves, a key press and release every 20 moves) to the real input
//     server; each record is timed from the moment the server hands it on after
//     reading it to the moment its XTest event has been flushed to the X server.
//     Moves are matched by their position, keys in order.
//   BM_KeyPressToXClient: the controller's hot path (the calls the capture view
//     makes) and TCP input client in the local namespace, the input server and
//     injector in the peer namespace; a separate X client (XInput2) notes each
//     key event as it reaches it. Typing at 100 key events/s, alone and among
//     1000 pointer moves/s.
// Reports only; needs root for the namespaces and Xvfb.
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>

#include "Percentile.h"
#include "base/Socket.h"
#include "input/InputClientService.h"
#include "input/InputHotPathSink.h"
#include "input/InputInjector.h"
#include "input/InputServerService.h"
#include "input/hid/HIDAsyncDeviceWorker.h"
#include "platform/linux/x11/X11EventPoster.h"
#include "platform/linux/x11/XRandRDisplays.h"
#include "runtime/Logger.h"
#include "support/net/NetworkNamespace.h"
#include "support/x11/XInput2Listener.h"
#include "support/x11/XvfbDisplay.h"
#include "wire/InputPacketStreamFramer.h"

namespace {

using namespace kavro;
using SteadyClock = std::chrono::steady_clock;

using kavro::bench::percentile;

double microseconds(SteadyClock::time_point from, SteadyClock::time_point to) {
    return std::chrono::duration<double, std::micro>(to - from).count();
}

int64_t positionKey(double x, double y) {
    return static_cast<int64_t>(x) * 100000 + static_cast<int64_t>(y);
}

// Times, by record, of the two ends of the injection path.
struct Stamps {
    std::mutex mutex;
    std::map<int64_t, SteadyClock::time_point> movesRead;
    std::map<int64_t, SteadyClock::time_point> movesFlushed;
    std::vector<SteadyClock::time_point> keysRead;
    std::vector<SteadyClock::time_point> keysFlushed;
};

// The XTest poster, noting when each event has been flushed.
class TimingPoster final : public platform::InputEventPoster {
  public:
    TimingPoster(std::shared_ptr<platform::InputEventPoster> inner, std::shared_ptr<Stamps> stamps)
        : inner_(std::move(inner)), stamps_(std::move(stamps)) {}
    bool isTrusted() override { return inner_->isTrusted(); }
    bool isCapsLockOn() override { return inner_->isCapsLockOn(); }
    double doubleClickIntervalSeconds() override { return inner_->doubleClickIntervalSeconds(); }
    platform::MainDisplayFrame mainDisplayFrame() override { return inner_->mainDisplayFrame(); }
    bool post(const platform::InputEvent& event) override {
        const bool posted = inner_->post(event);
        const auto now = SteadyClock::now();
        std::lock_guard lock(stamps_->mutex);
        if (event.type == platform::InputEventType::mouseMoved && event.location) {
            stamps_->movesFlushed[positionKey(event.location->x, event.location->y)] = now;
        } else if (event.type == platform::InputEventType::keyDown ||
                   event.type == platform::InputEventType::keyUp) {
            stamps_->keysFlushed.push_back(now);
        }
        return posted;
    }

  private:
    std::shared_ptr<platform::InputEventPoster> inner_;
    std::shared_ptr<Stamps> stamps_;
};

// The X server, the namespaces, the poster and the injector of one run.
struct Bench {
    std::unique_ptr<test::XvfbDisplay> xvfb;
    std::unique_ptr<test::NetworkNamespacePair> pair;

    bool setUp(std::string& error) {
        logging::setStandardOutputEnabled(false);
        xvfb = std::make_unique<test::XvfbDisplay>(test::XvfbDisplay::Options{1280, 720});
        if (!xvfb->isRunning()) {
            error = "no Xvfb: " + xvfb->failure();
            return false;
        }
        pair = test::NetworkNamespacePair::create(error);
        return pair && pair->enterLocal();
    }
};

int connectFrom(test::NetworkNamespacePair& pair, const char* address) {
    int fd = -1;
    pair.startInPeer([&] {
            for (int attempt = 0; attempt < 200 && fd < 0; ++attempt) {
                fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
                const sockaddr_in to = ipv4SocketAddress(*parseIPv4(address), 5000);
                if (connect(fd, reinterpret_cast<const sockaddr*>(&to), sizeof to) != 0) {
                    close(fd);
                    fd = -1;
                    std::this_thread::sleep_for(std::chrono::milliseconds(20));
                }
            }
        })
        .join();
    return fd;
}

void BM_RecordToXTest(benchmark::State& state) {
    for (auto _ : state) {
        Bench bench;
        std::string error;
        if (!bench.setUp(error)) return state.SkipWithError(error.c_str());
        auto stamps = std::make_shared<Stamps>();
        auto poster = std::make_shared<TimingPoster>(
            std::make_shared<platform::X11EventPoster>(std::make_shared<platform::XRandRDisplayServices>()),
            stamps);
        auto injector = InputInjector::create(InputInjectionMode::normal, poster);
        const SessionGeneration generation(1);
        injector->start(generation);
        InputServerService server;
        server.start(
            {test::NetworkNamespacePair::localAddress, test::NetworkNamespacePair::peerAddress, 5000,
             generation},
            {},
            [&](const InputPacket& packet, SessionGeneration of) {
                const auto now = SteadyClock::now();
                {
                    std::lock_guard lock(stamps->mutex);
                    if (packet.rawType == 1) {
                        stamps->movesRead[positionKey(packet.x, packet.y)] = now;
                    } else if (packet.rawType == 4) {
                        stamps->keysRead.push_back(now);
                    }
                }
                injector->enqueue(packet, of);
            },
            [&](size_t records) { return injector->hasRoomFor(records); });
        const int fd = connectFrom(*bench.pair, test::NetworkNamespacePair::localAddress);
        if (fd < 0) return state.SkipWithError("the client could not connect");
        const auto send = [&](const InputPacket& packet) {
            const Bytes bytes = encodeInputPacket(packet);
            (void)::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        };
        send({100, 0x494E5031, 0, 1, 0});
        constexpr int records = 5000;
        int keys = 0;
        const auto period = std::chrono::microseconds(1000);
        const auto start = SteadyClock::now() + std::chrono::milliseconds(100);
        for (int i = 0; i < records; ++i) {
            std::this_thread::sleep_until(start + i * period);
            if (i % 20 == 19) {
                send({4, 0x1E, 0, 0x41, (keys % 2) ? 0 : 1});  // A, pressed and released in turn
                ++keys;
            } else {
                send({1, 100 + i % 1000, 100 + i / 1000, 0, 0});
            }
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
        server.stop();
        injector->stop("bench end");
        close(fd);

        std::vector<double> moveLatency, keyLatency;
        std::lock_guard lock(stamps->mutex);
        for (const auto& [key, read] : stamps->movesRead) {
            const auto flushed = stamps->movesFlushed.find(key);
            if (flushed != stamps->movesFlushed.end())
                moveLatency.push_back(microseconds(read, flushed->second));
        }
        for (size_t i = 0; i < std::min(stamps->keysRead.size(), stamps->keysFlushed.size()); ++i) {
            keyLatency.push_back(microseconds(stamps->keysRead[i], stamps->keysFlushed[i]));
        }
        state.counters["move_p50_us"] = percentile(moveLatency, 50);
        state.counters["move_p99_us"] = percentile(moveLatency, 99);
        state.counters["key_p50_us"] = percentile(keyLatency, 50);
        state.counters["key_p99_us"] = percentile(keyLatency, 99);
        state.counters["moves_posted"] = static_cast<double>(moveLatency.size());
        state.counters["keys_posted"] = static_cast<double>(keyLatency.size());
    }
    state.SetLabel("1000 records/s: record read by the server -> XTest flushed");
}
BENCHMARK(BM_RecordToXTest)->Iterations(1)->Unit(benchmark::kMillisecond);

void keyPressToXClient(benchmark::State& state, bool withMoves) {
    for (auto _ : state) {
        Bench bench;
        std::string error;
        if (!bench.setUp(error)) return state.SkipWithError(error.c_str());
        test::XInput2Listener listener;
        if (!listener.isReady()) return state.SkipWithError("no XInput2 listener");

        // The controlled side: its server's queue thread is made in the peer namespace.
        const SessionGeneration generation(1);
        auto injector = InputInjector::create(
            InputInjectionMode::normal,
            std::make_shared<platform::X11EventPoster>(std::make_shared<platform::XRandRDisplayServices>()));
        injector->start(generation);
        std::unique_ptr<InputServerService> server;
        bench.pair->startInPeer([&] { server = std::make_unique<InputServerService>(); }).join();
        server->start(
            {test::NetworkNamespacePair::peerAddress, test::NetworkNamespacePair::localAddress, 5000,
             generation},
            {},
            [injector](const InputPacket& packet, SessionGeneration of) { injector->enqueue(packet, of); },
            [injector](size_t records) { return injector->hasRoomFor(records); });

        // The controller side.
        auto client = std::make_shared<InputClientService>();
        std::mutex mutex;
        std::condition_variable changed;
        bool connected = false;
        client->start({test::NetworkNamespacePair::localAddress, test::NetworkNamespacePair::peerAddress,
                       5000, generation},
                      [&](const InputClientEvent& event, SessionGeneration) {
                          if (event.kind != InputClientEvent::Kind::connected) return;
                          std::lock_guard lock(mutex);
                          connected = true;
                          changed.notify_all();
                      });
        {
            std::unique_lock lock(mutex);
            if (!changed.wait_for(lock, std::chrono::seconds(10), [&] { return connected; })) {
                return state.SkipWithError("the client did not connect");
            }
        }
        InputHotPathSink sink(client, std::make_shared<HIDAsyncDeviceWorker>(nullptr));
        sink.lock().state().sessionActive = true;
        sink.enterRemoteBoundary({false, false, false, false, false, true});
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        listener.collect(1000, 0.2);  // what entering produced

        constexpr int keyEvents = 1000;  // 100 a second
        std::vector<SteadyClock::time_point> pressed;
        std::vector<test::XInput2Listener::Event> seen;
        std::thread watcher([&] { seen = listener.collect(keyEvents, 20); });
        const WindowsKeyDescriptor key = *windowsKeyDescriptor(0);
        const auto period = std::chrono::microseconds(1000);
        const auto start = SteadyClock::now() + std::chrono::milliseconds(100);
        for (int tick = 0; tick < keyEvents * 10; ++tick) {
            std::this_thread::sleep_until(start + tick * period);
            if (tick % 10 == 0) {
                pressed.push_back(SteadyClock::now());
                sink.lock().sendKey(key, (tick / 10) % 2 == 0);
            } else if (withMoves) {
                sink.lock().sendMouseMove(100 + tick % 1000, 100 + (tick / 1000), false);
            }
        }
        watcher.join();
        client->stop();
        server->stop();
        injector->stop("bench end");

        std::vector<double> latency;
        size_t keyIndex = 0;
        for (const auto& event : seen) {
            if (event.kind != test::XInput2Listener::Event::Kind::keyPress &&
                event.kind != test::XInput2Listener::Event::Kind::keyRelease) {
                continue;
            }
            if (keyIndex < pressed.size()) latency.push_back(microseconds(pressed[keyIndex++], event.time));
        }
        state.counters["key_p50_us"] = percentile(latency, 50);
        state.counters["key_p99_us"] = percentile(latency, 99);
        state.counters["keys_seen"] = static_cast<double>(latency.size());
    }
}

void BM_KeyPressToXClient(benchmark::State& state) {
    keyPressToXClient(state, false);
    state.SetLabel("100 key events/s: controller hot path -> TCP -> server -> XTest -> XInput2 client");
}
BENCHMARK(BM_KeyPressToXClient)->Iterations(1)->Unit(benchmark::kMillisecond);

void BM_KeyPressToXClientAmongMoves(benchmark::State& state) {
    keyPressToXClient(state, true);
    state.SetLabel("the same among 1000 pointer moves/s");
}
BENCHMARK(BM_KeyPressToXClientAmongMoves)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
BENCHMARK_MAIN();
