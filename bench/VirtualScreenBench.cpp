// The virtual screen's path from a local mouse motion to the peer's record:
// XTest moves the pointer by one pixel at a time on a private Xvfb (two
// XRandR monitors) while the pointer is on the peer's screen, so each motion
// passes the X server, the event tap's thread and grab, the router's queue,
// the hot path and the TCP input client, and arrives at a record server in
// the peer namespace. The path of the remote pointer is a serpentine whose
// every record is a different remote pixel, so each arrival is matched to the
// motion that caused it.
//   BM_VirtualScreenMotion: 1000 motions/s for 5 s; p50/p99/max from the
//     motion's XTest request to the record's arrival; motions whose record
//     never arrived (merged by the client's queue when it runs behind).
// Reports only; needs root (namespaces) and Xvfb.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <mutex>
#include <thread>

#include "Percentile.h"
#include "input/VirtualScreenRig.h"
#include "input/virtual_screen/VirtualScreenGeometry.h"

namespace {

using namespace kavro;
using SteadyClock = std::chrono::steady_clock;

using bench::percentile;

struct Step {
    int dx = 0;
    int dy = 0;
    std::pair<int32_t, int32_t> record;  // the remote pixel it leads to
};

// Right 500 pixels, down one, left 500, down one, ...: the remote pointer follows the router's own
// arithmetic.
std::vector<Step> serpentine(int count, Point start, Size remote, double factor) {
    std::vector<Step> steps;
    Point at = start;
    int direction = 1;
    int run = 0;
    while (static_cast<int>(steps.size()) < count) {
        Step step;
        if (run == 500) {
            step.dy = 1;
            run = 0;
            direction = -direction;
        } else {
            step.dx = direction;
            ++run;
        }
        at.x = std::clamp(at.x + factor * step.dx, 0.0, remote.width - 1);
        at.y = std::clamp(at.y + factor * step.dy, 0.0, remote.height - 1);
        step.record = {static_cast<int32_t>(std::floor(at.x)), static_cast<int32_t>(std::floor(at.y))};
        steps.push_back(step);
    }
    return steps;
}

void BM_VirtualScreenMotion(benchmark::State& state) {
    for (auto _ : state) {
        test::VirtualScreenRig::Options options;
        options.first = {"L", 0, 0, 640, 480};
        options.second = {"R", 640, 0, 640, 480};
        options.side = VirtualScreenState::right;
        options.quiet = true;
        test::VirtualScreenRig::Outcome outcome{};
        std::string reason;
        auto rig = test::VirtualScreenRig::create(options, outcome, reason);
        if (!rig) return state.SkipWithError(reason.c_str());

        std::mutex mutex;
        std::map<std::pair<int32_t, int32_t>, SteadyClock::time_point> arrivals;
        rig->server().setRecordObserver([&](const InputPacket& packet) {
            if (packet.rawType != 1) return;
            const auto now = SteadyClock::now();
            std::lock_guard lock(mutex);
            arrivals.emplace(std::make_pair(packet.x, packet.y), now);
        });
        // Onto the peer's screen at (1, 539.5), then 100 pixels in before measuring.
        rig->hands().moveTo({1279, 240});
        if (!rig->recordArrives(InputHotPathSink::moveRecord(1, 539))) return state.SkipWithError("no entry");
        test::pause(0.3);
        const double factor = motionScaleFactor({1920, 1080}, {640, 0, 640, 480});
        Point start{1, 539.5};
        for (int i = 0; i < 100; ++i) {
            start.x += factor * 1.0;
            rig->hands().moveBy(1, 0);
            test::pause(0.001);
        }
        test::pause(0.2);

        const int count = 5000;
        const auto steps = serpentine(count, start, {1920, 1080}, factor);
        std::vector<SteadyClock::time_point> sent(steps.size());
        const auto period = std::chrono::microseconds(1000);
        const auto begin = SteadyClock::now() + std::chrono::milliseconds(20);
        for (size_t i = 0; i < steps.size(); ++i) {
            std::this_thread::sleep_until(begin + static_cast<int>(i) * period);
            sent[i] = SteadyClock::now();
            rig->hands().moveBy(steps[i].dx, steps[i].dy);
        }
        test::waitFor(
            [&] {
                std::lock_guard lock(mutex);
                return arrivals.count(steps.back().record) > 0;
            },
            5);
        std::vector<double> latencies;
        size_t missing = 0;
        {
            std::lock_guard lock(mutex);
            for (size_t i = 0; i < steps.size(); ++i) {
                const auto found = arrivals.find(steps[i].record);
                if (found == arrivals.end()) {
                    ++missing;
                    continue;
                }
                latencies.push_back(
                    std::chrono::duration<double, std::micro>(found->second - sent[i]).count());
            }
        }
        state.counters["p50_us"] = percentile(latencies, 50);
        state.counters["p99_us"] = percentile(latencies, 99);
        state.counters["max_us"] =
            latencies.empty() ? 0 : *std::max_element(latencies.begin(), latencies.end());
        state.counters["motions"] = static_cast<double>(steps.size());
        state.counters["records_missing"] = static_cast<double>(missing);
        state.counters["still_on_peer"] = rig->message() == "已进入远程虚拟屏（右）" ? 1 : 0;
    }
    state.SetLabel("1000 motions/s, Xvfb + XTest, pointer held by the tap");
}
BENCHMARK(BM_VirtualScreenMotion)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
BENCHMARK_MAIN();
