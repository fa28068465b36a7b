// The controller's input path from the hot path to the peer's socket: a
// record server in the peer namespace timestamps every record as it arrives,
// and the producer calls the hot path the way the capture view does (one lock
// hold per event). Pointer moves carry their sequence number as x, so each one
// is matched to its enqueue time; keys are matched in order.
//   BM_InputLatency: 1000 moves/s with a key press and release every 20 moves;
//     p50/p99 from the hot path call to the record's arrival, moves and keys.
//   BM_InputCoalescing: 10 000 moves/s with a key every 100 moves; the largest
//     queue seen, moves merged away, and moves that arrived after a newer one
//     (must be 0), keys lost (must be 0).
// Reports only; needs root for the namespaces.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>

#include "Percentile.h"
#include "input/InputHotPathSink.h"
#include "input/hid/HIDAsyncDeviceWorker.h"
#include "runtime/Logger.h"
#include "support/net/InputRecordServer.h"
#include "support/net/NetworkNamespace.h"

namespace {

using namespace kavro;
using SteadyClock = std::chrono::steady_clock;

using bench::percentile;

struct Arrivals {
    std::mutex mutex;
    std::condition_variable changed;
    std::map<int32_t, SteadyClock::time_point> moves;  // by sequence number
    std::vector<int32_t> moveOrder;
    std::vector<SteadyClock::time_point> keys;

    void record(const InputPacket& packet) {
        const auto now = SteadyClock::now();
        std::lock_guard lock(mutex);
        if (packet.rawType == 1) {
            moves[packet.x] = now;
            moveOrder.push_back(packet.x);
        } else if (packet.rawType == 4) {
            keys.push_back(now);
        }
        changed.notify_all();
    }
};

struct Result {
    std::vector<double> moveMicroseconds;
    std::vector<double> keyMicroseconds;
    size_t movesSent = 0;
    size_t movesReceived = 0;
    size_t keysSent = 0;
    size_t keysReceived = 0;
    size_t maximumQueued = 0;
    size_t outOfOrder = 0;
    bool lastMoveArrived = false;
};

// Sends `moves` moves at `movesPerSecond`, a key press and release every `keyEvery` moves.
std::optional<Result> run(int moves, int movesPerSecond, int keyEvery, std::string& error) {
    logging::setStandardOutputEnabled(false);
    auto netns = test::NetworkNamespacePair::create(error);
    if (!netns || !netns->enterLocal()) return std::nullopt;
    auto arrivals = std::make_shared<Arrivals>();
    test::InputRecordServer server(*netns, test::NetworkNamespacePair::peerAddress, 5000);
    server.setRecordObserver([arrivals](const InputPacket& packet) { arrivals->record(packet); });
    if (!server.waitListening()) {
        error = "the record server did not listen";
        return std::nullopt;
    }
    auto client = std::make_shared<InputClientService>();
    std::mutex connectedMutex;
    std::condition_variable connectedChanged;
    bool connected = false;
    client->start({test::NetworkNamespacePair::localAddress, test::NetworkNamespacePair::peerAddress, 5000,
                   SessionGeneration(1)},
                  [&](const InputClientEvent& event, SessionGeneration) {
                      if (event.kind != InputClientEvent::Kind::connected) return;
                      std::lock_guard lock(connectedMutex);
                      connected = true;
                      connectedChanged.notify_all();
                  });
    {
        std::unique_lock lock(connectedMutex);
        if (!connectedChanged.wait_for(lock, std::chrono::seconds(10), [&] { return connected; })) {
            error = "the client did not connect";
            return std::nullopt;
        }
    }
    InputHotPathSink sink(client, std::make_shared<HIDAsyncDeviceWorker>(nullptr));
    sink.lock().state().sessionActive = true;
    sink.enterRemoteBoundary({false, false, false, false, false, true});
    const WindowsKeyDescriptor key = *windowsKeyDescriptor(0);

    Result result;
    std::vector<SteadyClock::time_point> moveSent(static_cast<size_t>(moves));
    std::vector<SteadyClock::time_point> keySent;
    const auto period = std::chrono::nanoseconds(1000000000 / movesPerSecond);
    const auto start = SteadyClock::now() + std::chrono::milliseconds(50);
    for (int i = 0; i < moves; ++i) {
        std::this_thread::sleep_until(start + i * period);
        moveSent[static_cast<size_t>(i)] = SteadyClock::now();
        sink.lock().sendMouseMove(i, 100, false);
        if (keyEvery > 0 && i % keyEvery == keyEvery - 1) {
            for (bool down : {true, false}) {
                keySent.push_back(SteadyClock::now());
                sink.lock().sendKey(key, down);
            }
        }
        result.maximumQueued = std::max(result.maximumQueued, client->pendingCount());
    }
    {
        std::unique_lock lock(arrivals->mutex);
        result.lastMoveArrived = arrivals->changed.wait_for(lock, std::chrono::seconds(5), [&] {
            return arrivals->moves.count(moves - 1) > 0 && arrivals->keys.size() >= keySent.size();
        });
        for (const auto& [sequence, arrived] : arrivals->moves) {
            result.moveMicroseconds.push_back(
                std::chrono::duration<double, std::micro>(arrived - moveSent[static_cast<size_t>(sequence)])
                    .count());
        }
        for (size_t i = 1; i < arrivals->moveOrder.size(); ++i) {
            result.outOfOrder += arrivals->moveOrder[i] <= arrivals->moveOrder[i - 1];
        }
        for (size_t i = 0; i < std::min(keySent.size(), arrivals->keys.size()); ++i) {
            result.keyMicroseconds.push_back(
                std::chrono::duration<double, std::micro>(arrivals->keys[i] - keySent[i]).count());
        }
        result.movesReceived = arrivals->moves.size();
        result.keysReceived = arrivals->keys.size();
    }
    result.movesSent = static_cast<size_t>(moves);
    result.keysSent = keySent.size();
    client->stop();
    return result;
}

void report(benchmark::State& state, const Result& result) {
    state.counters["move_p50_us"] = percentile(result.moveMicroseconds, 50);
    state.counters["move_p99_us"] = percentile(result.moveMicroseconds, 99);
    state.counters["key_p50_us"] = percentile(result.keyMicroseconds, 50);
    state.counters["key_p99_us"] = percentile(result.keyMicroseconds, 99);
    state.counters["moves_sent"] = static_cast<double>(result.movesSent);
    state.counters["moves_arrived"] = static_cast<double>(result.movesReceived);
    state.counters["keys_lost"] = static_cast<double>(result.keysSent - result.keysReceived);
    state.counters["max_queued"] = static_cast<double>(result.maximumQueued);
    state.counters["older_after_newer"] = static_cast<double>(result.outOfOrder);
    state.counters["last_move_arrived"] = result.lastMoveArrived ? 1 : 0;
}

void BM_InputLatency(benchmark::State& state) {
    for (auto _ : state) {
        std::string error;
        const auto result = run(5000, 1000, 20, error);
        if (!result) return state.SkipWithError(error.c_str());
        report(state, *result);
    }
    state.SetLabel("1000 moves/s, keys interleaved");
}
BENCHMARK(BM_InputLatency)->Iterations(1)->Unit(benchmark::kMillisecond);

void BM_InputCoalescing(benchmark::State& state) {
    for (auto _ : state) {
        std::string error;
        const auto result = run(20000, 10000, 100, error);
        if (!result) return state.SkipWithError(error.c_str());
        report(state, *result);
    }
    state.SetLabel("10000 moves/s");
}
BENCHMARK(BM_InputCoalescing)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
BENCHMARK_MAIN();
