// The USB HID emulator route below the hot path.
//   BM_HIDFramesForCommand: the frames of a mixed command stream (keys with
//     Shift, a drag, wheel notches), per command.
//   BM_HIDCommandToReport: a command enqueued on the worker until its report
//     can be read from the device node (the hidraw transport on a fake sysfs
//     tree whose node is a FIFO); p50/p99 per command, one at a time.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>

#include "input/hid/HIDAsyncDeviceWorker.h"
#include "platform/linux/system/HidrawDeviceTransport.h"
#include "support/TemporaryDirectory.h"
#include "support/fakes/FakeHidrawSysfs.h"

namespace {

using namespace kavro;
using SteadyClock = std::chrono::steady_clock;

double percentile(std::vector<double> values, int percent) {
    if (values.empty()) return 0;
    std::sort(values.begin(), values.end());
    return values[std::min(values.size() - 1, values.size() * static_cast<size_t>(percent) / 100)];
}

std::vector<HIDCommand> mixedCommands() {
    std::vector<HIDCommand> commands = {HIDCommand::key(16, true), HIDCommand::key(72, true),
                                        HIDCommand::key(72, false), HIDCommand::key(16, false),
                                        HIDCommand::mouseButton(RemoteMouseButton::left, true, 10, 10)};
    for (int i = 0; i < 10; ++i) commands.push_back(HIDCommand::mouseMove(10 + i * 7, 10 + i * 3));
    commands.push_back(HIDCommand::mouseButton(RemoteMouseButton::left, false, 80, 40));
    commands.push_back(HIDCommand::mouseWheel(120, 80, 40));
    commands.push_back(HIDCommand::mouseWheel(-360, 80, 40));
    return commands;
}

void BM_HIDFramesForCommand(benchmark::State& state) {
    const auto commands = mixedCommands();
    HIDReportState reportState;
    size_t index = 0;
    for (auto _ : state) {
        benchmark::DoNotOptimize(reportState.framesFor(commands[index]));
        index = (index + 1) % commands.size();
    }
}
BENCHMARK(BM_HIDFramesForCommand);

void BM_HIDCommandToReport(benchmark::State& state) {
    test::TemporaryDirectory root;
    test::FakeHidrawSysfs sysfs(root.path());
    sysfs.add({.number = 0});
    auto transport = std::make_shared<platform::HidrawDeviceTransport>(sysfs.sysfsRoot(), sysfs.deviceRoot());
    HIDAsyncDeviceWorker worker(transport, 0.05);
    worker.start(hidEmulatorIdentity, SessionGeneration{1}, nullptr);
    for (int i = 0; i < 200 && !worker.isReady(); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    if (!worker.isReady()) {
        state.SkipWithError("the emulator did not open");
        return;
    }
    const auto commands = mixedCommands();
    std::vector<double> microseconds;
    size_t index = 0;
    for (auto _ : state) {
        const HIDCommand& command = commands[index];
        index = (index + 1) % commands.size();
        const size_t bytes = command.kind == HIDCommand::Kind::key ? 21 : 20;
        const auto started = SteadyClock::now();
        worker.enqueue(command);
        if (sysfs.read(0, bytes).size() != bytes) {
            state.SkipWithError("a report did not arrive");
            break;
        }
        microseconds.push_back(
            std::chrono::duration<double, std::micro>(SteadyClock::now() - started).count());
    }
    worker.stop(false);
    state.counters["p50_us"] = percentile(microseconds, 50);
    state.counters["p99_us"] = percentile(microseconds, 99);
}
BENCHMARK(BM_HIDCommandToReport)->Iterations(5000)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
