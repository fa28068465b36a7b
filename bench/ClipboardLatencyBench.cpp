// Clipboard change to content readable on the peer's display, for a 1 MiB
// text and a 1080p picture: two kavro processes (the executable next to this
// build), each on its own Xvfb display and in its own network namespace,
// connected as in use; xclip copies on one display and reads the other until
// the content is there. One sample is the time from the start of the copy
// to the end of the first read that returns the content; it includes the
// clipboard poll of 0.25 s, so p50 sits about 125 ms above the transfer
// itself. Reports only; needs root for the namespaces.
#include <benchmark/benchmark.h>
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <regex>
#include <thread>

#include "base/ProcessRunner.h"
#include "support/net/NetworkNamespace.h"
#include "support/x11/XvfbDisplay.h"
#include "transfer/images/PNGImage.h"

namespace {

using namespace kavro;
using SteadyClock = std::chrono::steady_clock;

ProcessResult xclip(const test::XvfbDisplay& display, std::vector<std::string> arguments,
                    const std::string& input = {}) {
    arguments.insert(arguments.begin(), {"xclip", "-selection", "clipboard"});
    ProcessOptions options;
    options.environment = std::vector<std::string>{"DISPLAY=" + display.display(), "PATH=/usr/bin:/bin"};
    options.standardInput = input;
    options.timeoutSeconds = 20;
    options.maxOutputBytes = 64u << 20;
    return runProcess(arguments, options);
}

double percentile(std::vector<double> values, double p) {
    if (values.empty()) return 0;
    std::sort(values.begin(), values.end());
    return values[static_cast<size_t>(std::min<double>(values.size() - 1, p / 100.0 * values.size()))];
}

// The two connected processes, set up once.
struct Pair {
    std::unique_ptr<test::XvfbDisplay> controllerDisplay;
    std::unique_ptr<test::XvfbDisplay> controlledDisplay;
    std::unique_ptr<test::NetworkNamespacePair> links;
    std::unique_ptr<test::ChildProcess> controller;
    std::unique_ptr<test::ChildProcess> controlled;
    std::string failure;

    Pair() {
        controllerDisplay = std::make_unique<test::XvfbDisplay>(test::XvfbDisplay::Options{640, 480});
        controlledDisplay = std::make_unique<test::XvfbDisplay>(test::XvfbDisplay::Options{640, 480});
        if (!controllerDisplay->isRunning() || !controlledDisplay->isRunning()) {
            failure = "no Xvfb";
            return;
        }
        links = test::NetworkNamespacePair::create(failure);
        if (!links) return;
        controller = links->spawn(
            links->localName(), {"env", "DISPLAY=" + controllerDisplay->display(), "KAVRO_DIAGNOSTIC_MODE=1",
                                 "KAVRO_HEADLESS=1", KAVRO_EXECUTABLE});
        controlled = links->spawn(
            links->peerName(), {"env", "DISPLAY=" + controlledDisplay->display(), "KAVRO_DIAGNOSTIC_MODE=1",
                                "KAVRO_HEADLESS=1", KAVRO_EXECUTABLE});
        const pid_t pid = kavroPID(*controller);
        if (pid <= 0 || !controller->waitFor("peers=1 [", 30)) {
            failure = "the two processes did not find each other";
            return;
        }
        ::kill(pid, SIGUSR1);
        if (!controller->waitFor("[CLIP] [bg] ready generation=", 30) ||
            !controlled->waitFor("[CLIP] [bg] ready generation=", 30)) {
            failure = "the clipboard channel did not connect";
        }
    }
    ~Pair() {
        for (auto* process : {&controller, &controlled}) {
            if (!*process) continue;
            if (const pid_t pid = kavroPID(**process); pid > 0) ::kill(pid, SIGTERM);
            (*process)->finish(20);
        }
    }
    static pid_t kavroPID(test::ChildProcess& process) {
        auto line = process.waitFor("primary UI lock acquired pid=", 30);
        if (!line) return -1;
        std::smatch match;
        std::regex_search(line->text, match, std::regex("pid=([0-9]+)"));
        return match.empty() ? -1 : std::stoi(match[1]);
    }
};

// Ended at exit: the processes first, then their displays.
Pair* pair() {
    static Pair shared;
    return &shared;
}

// Copies `content` on the controller's display and reads the controlled one until it holds it.
void measure(benchmark::State& state, const std::function<std::string(int64_t)>& makeContent,
             const std::string& type) {
    Pair* p = pair();
    if (!p->failure.empty()) {
        state.SkipWithError(p->failure.c_str());
        return;
    }
    const std::string pathBase = "/tmp/kavro-clipboard-bench-" + std::to_string(::getpid());
    std::vector<double> latencies;
    int64_t round = 0;
    size_t bytes = 0;
    for (auto _ : state) {
        const std::string content = makeContent(round++);
        bytes = content.size();
        const std::string path = pathBase + ".in";
        FILE* file = std::fopen(path.c_str(), "wb");
        std::fwrite(content.data(), 1, content.size(), file);
        std::fclose(file);
        const auto start = SteadyClock::now();
        xclip(*p->controllerDisplay, {"-t", type, "-i", path});
        double seconds = -1;
        while (SteadyClock::now() - start < std::chrono::seconds(20)) {
            const ProcessResult out = xclip(*p->controlledDisplay, {"-t", type, "-o"});
            if (out.succeeded() && out.standardOutput == content) {
                seconds = std::chrono::duration<double>(SteadyClock::now() - start).count();
                break;
            }
        }
        if (seconds < 0) {
            state.SkipWithError("the content did not arrive within 20 s");
            return;
        }
        state.SetIterationTime(seconds);
        latencies.push_back(seconds * 1000);
        // Past the echo window of the previous write on both sides.
        std::this_thread::sleep_for(std::chrono::milliseconds(1100));
    }
    state.counters["p50_ms"] = percentile(latencies, 50);
    state.counters["p90_ms"] = percentile(latencies, 90);
    state.counters["max_ms"] = percentile(latencies, 100);
    state.counters["bytes"] = static_cast<double>(bytes);
}

void BM_Text1MiB(benchmark::State& state) {
    measure(
        state,
        [](int64_t round) {
            std::string text = "round " + std::to_string(round) + " ";
            while (text.size() < (1u << 20)) text += "The quick brown fox jumps over the lazy dog. ";
            text.resize(1u << 20);
            return text;
        },
        "UTF8_STRING");
}
BENCHMARK(BM_Text1MiB)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(20);

void BM_Picture1080p(benchmark::State& state) {
    measure(
        state,
        [](int64_t round) {
            RGBAImage picture;
            picture.width = 1920;
            picture.height = 1080;
            picture.rgba.resize(1920 * 1080 * 4);
            for (int y = 0; y < 1080; ++y) {
                for (int x = 0; x < 1920; ++x) {
                    uint8_t* p = &picture.rgba[(y * 1920 + x) * 4];
                    const bool busy = (x / 64 + y / 48 + round) % 7 == 0;
                    const uint32_t noise = (x * 31 + y * 17 + round) * 2654435761u;
                    p[0] = busy ? noise >> 24 : static_cast<uint8_t>((x + y) / 12);
                    p[1] = busy ? noise >> 16 : static_cast<uint8_t>(y / 5 + round);
                    p[2] = busy ? noise >> 8 : 160;
                    p[3] = 255;
                }
            }
            const Bytes png = *encodePNG(picture);
            return std::string(png.begin(), png.end());
        },
        "image/png");
}
BENCHMARK(BM_Picture1080p)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(10);

}  // namespace

BENCHMARK_MAIN();
