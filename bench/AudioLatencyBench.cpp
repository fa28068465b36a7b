// Capture to played latency of the audio channel, end to end: two kavro
// desktop applications without windows in two network namespaces, each with
// its own PulseAudio server and null sink, as a session. Short clicks are
// played into the controlled side's sink; each click's time in the
// controller's sink monitor minus its time in the controlled sink is one
// sample (p50 and p99). Beside it, the CPU time that each kavro spends on its
// audio threads (capture, sender, receiver, playback and their sound-server
// connections) per second of audio. Reports only; needs root for the
// namespaces. Usage: kavro_audio_latency_bench [seconds, default 20]
#include <dirent.h>
#include <pulse/error.h>
#include <pulse/simple.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <map>
#include <mutex>
#include <numbers>
#include <regex>
#include <sstream>
#include <thread>

#include "support/PulseAudioServer.h"
#include "support/net/NetworkNamespace.h"
#include "support/x11/XvfbDisplay.h"

namespace {

using namespace kavro::test;
using SteadyClock = std::chrono::steady_clock;

constexpr int rate = 48000;
constexpr int blockFrames = 480;         // 10 ms written at a time
constexpr int clickIntervalBlocks = 25;  // a click every 250 ms
constexpr int clickFrames = 240;         // 5 ms of 2 kHz
constexpr double clickThreshold = 0.3;

double seconds(SteadyClock::time_point time) {
    return std::chrono::duration<double>(time.time_since_epoch()).count();
}

// CPU seconds of a process's threads whose names start with one of the prefixes, by name.
std::map<std::string, double> threadCPU(pid_t pid, const std::vector<std::string>& prefixes) {
    const std::string folder = "/proc/" + std::to_string(pid) + "/task";
    DIR* tasks = opendir(folder.c_str());
    std::map<std::string, double> total;
    if (!tasks) return total;
    const double ticks = static_cast<double>(sysconf(_SC_CLK_TCK));
    while (dirent* entry = readdir(tasks)) {
        if (entry->d_name[0] == '.') continue;
        std::ifstream stat(folder + "/" + entry->d_name + "/stat");
        std::string line;
        std::getline(stat, line);
        const size_t open = line.find('(');
        const size_t close = line.rfind(')');
        if (open == std::string::npos || close == std::string::npos) continue;
        const std::string name = line.substr(open + 1, close - open - 1);
        if (std::none_of(prefixes.begin(), prefixes.end(),
                         [&](const std::string& prefix) { return name.rfind(prefix, 0) == 0; })) {
            continue;
        }
        std::istringstream fields(line.substr(close + 2));
        std::string field;
        std::vector<std::string> values;
        while (fields >> field) values.push_back(field);
        if (values.size() > 12) {
            total[name] += (std::stod(values[11]) + std::stod(values[12])) / ticks;  // utime, stime
        }
    }
    closedir(tasks);
    return total;
}

double sum(const std::map<std::string, double>& byName) {
    double total = 0;
    for (const auto& [name, value] : byName) total += value;
    return total;
}

// "name=ms/s ..." of the threads' CPU between two readings.
std::string breakdown(const std::map<std::string, double>& before, const std::map<std::string, double>& after,
                      double streamed) {
    std::string text;
    for (const auto& [name, value] : after) {
        const auto earlier = before.find(name);
        const double used = value - (earlier == before.end() ? 0 : earlier->second);
        char part[96];
        std::snprintf(part, sizeof part, " %s=%.2f", name.c_str(), used * 1000 / streamed);
        text += part;
    }
    return text;
}

pid_t kavroPID(ChildProcess& process) {
    auto line = process.waitFor("primary UI lock acquired pid=", 30);
    if (!line) return -1;
    std::smatch match;
    std::regex_search(line->text, match, std::regex("pid=([0-9]+)"));
    return match.empty() ? -1 : std::stoi(match[1]);
}

bool expect(ChildProcess& process, const std::string& fragment) {
    if (process.waitFor(fragment, 30)) return true;
    std::fprintf(stderr, "missing \"%s\" in\n%s\n", fragment.c_str(), process.transcript().c_str());
    return false;
}

pa_simple* openStream(const PulseAudioServer& server, pa_stream_direction_t direction,
                      const std::string& device, const pa_buffer_attr& attributes) {
    const pa_sample_spec spec{PA_SAMPLE_S16LE, rate, 2};
    int error = 0;
    const std::string address = server.address();
    pa_simple* stream = pa_simple_new(address.c_str(), "kavro bench", direction, device.c_str(), "bench",
                                      &spec, nullptr, &attributes, &error);
    if (!stream) std::fprintf(stderr, "pa_simple_new: %s\n", pa_strerror(error));
    return stream;
}

double percentile(std::vector<double> values, double fraction) {
    std::sort(values.begin(), values.end());
    const size_t index =
        std::min(values.size() - 1, static_cast<size_t>(std::ceil(fraction * values.size())) - 1);
    return values[index];
}

}  // namespace

int main(int argc, char** argv) {
    const double runSeconds = argc > 1 ? std::atof(argv[1]) : 20.0;
    XvfbDisplay xvfb(XvfbDisplay::Options{1280, 1024});
    PulseAudioServer controlledSound;
    PulseAudioServer controllerSound;
    std::string reason;
    auto links = NetworkNamespacePair::create(reason);
    if (!xvfb.isRunning() || !controlledSound.isRunning() || !controllerSound.isRunning() || !links) {
        std::fprintf(stderr, "cannot run: %s %s %s %s\n", xvfb.failure().c_str(),
                     controlledSound.failure().c_str(), controllerSound.failure().c_str(), reason.c_str());
        return 1;
    }
    auto start = [&](const std::string& name, const PulseAudioServer& sound, bool display) {
        std::vector<std::string> arguments = {"env", "KAVRO_DIAGNOSTIC_MODE=1", "KAVRO_HEADLESS=1",
                                              sound.environmentEntry()};
        if (display) arguments.push_back("DISPLAY=" + xvfb.display());
        arguments.push_back(KAVRO_EXECUTABLE);
        return links->spawn(name, arguments);
    };
    auto controlled = start(links->peerName(), controlledSound, true);
    auto controller = start(links->localName(), controllerSound, false);
    const pid_t controlledPID = kavroPID(*controlled);
    const pid_t controllerPID = kavroPID(*controller);
    if (controlledPID <= 0 || controllerPID <= 0 || !expect(*controller, "peers=1 [")) return 1;
    kill(controllerPID, SIGUSR1);
    if (!expect(*controller, "AudioQueue started generation=") ||
        !expect(*controlled, "first PCM generation=")) {
        return 1;
    }

    const std::vector<std::string> audioThreads = {"kavro.audio", "kavro-pa-"};
    std::mutex mutex;
    std::vector<double> played;
    std::vector<double> heard;
    std::atomic<bool> recording = true;

    std::thread recorder([&] {
        pa_buffer_attr attributes{};
        attributes.maxlength = static_cast<uint32_t>(-1);
        attributes.fragsize = 960;  // 5 ms
        pa_simple* stream =
            openStream(controllerSound, PA_STREAM_RECORD, controllerSound.monitorName(), attributes);
        if (!stream) return;
        std::vector<int16_t> block(240 * 2);
        double quietUntil = 0;
        while (recording) {
            int error = 0;
            if (pa_simple_read(stream, block.data(), block.size() * 2, &error) < 0) break;
            const double now = seconds(SteadyClock::now());
            const double latency = static_cast<double>(pa_simple_get_latency(stream, &error)) / 1e6;
            for (size_t i = 0; i < block.size() / 2; ++i) {
                const double captured = now - latency - static_cast<double>(block.size() / 2 - 1 - i) / rate;
                if (std::abs(block[2 * i] / 32768.0) > clickThreshold && captured > quietUntil) {
                    std::lock_guard lock(mutex);
                    heard.push_back(captured);
                    quietUntil = captured + 0.1;
                }
            }
        }
        pa_simple_free(stream);
    });

    const auto cpuControlledBefore = threadCPU(controlledPID, audioThreads);
    const auto cpuControllerBefore = threadCPU(controllerPID, audioThreads);
    const auto streamingStart = SteadyClock::now();
    {
        pa_buffer_attr attributes{};
        attributes.maxlength = static_cast<uint32_t>(-1);
        attributes.tlength = blockFrames * 4 * 2;
        attributes.prebuf = static_cast<uint32_t>(-1);
        attributes.minreq = static_cast<uint32_t>(-1);
        pa_simple* stream =
            openStream(controlledSound, PA_STREAM_PLAYBACK, PulseAudioServer::sinkName, attributes);
        if (!stream) return 1;
        const int blocks = static_cast<int>(runSeconds * rate / blockFrames);
        std::vector<int16_t> silence(blockFrames * 2, 0);
        std::vector<int16_t> click(blockFrames * 2, 0);
        for (int i = 0; i < clickFrames; ++i) {
            click[2 * i] = click[2 * i + 1] =
                static_cast<int16_t>(0.8 * 32767 * std::sin(2 * std::numbers::pi * 2000 * i / rate));
        }
        for (int b = 0; b < blocks; ++b) {
            const bool isClick = b >= 50 && b % clickIntervalBlocks == 0;
            int error = 0;
            pa_simple_write(stream, (isClick ? click : silence).data(), blockFrames * 4, &error);
            if (!isClick) continue;
            // The block's first sample plays once everything written before it has played.
            const double latency = static_cast<double>(pa_simple_get_latency(stream, &error)) / 1e6;
            std::lock_guard lock(mutex);
            played.push_back(seconds(SteadyClock::now()) + latency - static_cast<double>(blockFrames) / rate);
        }
        int error = 0;
        pa_simple_drain(stream, &error);
        pa_simple_free(stream);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    const double streamed = std::chrono::duration<double>(SteadyClock::now() - streamingStart).count();
    const auto cpuControlledAfter = threadCPU(controlledPID, audioThreads);
    const auto cpuControllerAfter = threadCPU(controllerPID, audioThreads);
    const double cpuControlled = sum(cpuControlledAfter) - sum(cpuControlledBefore);
    const double cpuController = sum(cpuControllerAfter) - sum(cpuControllerBefore);
    recording = false;
    recorder.join();

    // Pair each played click with the first heard one after it (within 1 s).
    std::vector<double> latencies;
    size_t next = 0;
    for (double time : played) {
        while (next < heard.size() && heard[next] < time - 0.05) ++next;
        if (next < heard.size() && heard[next] < time + 1.0)
            latencies.push_back((heard[next++] - time) * 1000);
    }
    std::printf("clicks played=%zu heard=%zu paired=%zu\n", played.size(), heard.size(), latencies.size());
    if (!latencies.empty()) {
        std::printf("capture->played latency ms: p50=%.1f p99=%.1f min=%.1f max=%.1f\n",
                    percentile(latencies, 0.5), percentile(latencies, 0.99),
                    *std::min_element(latencies.begin(), latencies.end()),
                    *std::max_element(latencies.begin(), latencies.end()));
    }
    std::printf(
        "audio threads CPU per second of audio: controlled=%.2f ms (%.2f%% of a core) controller=%.2f ms "
        "(%.2f%% of a core) over %.1f s\n",
        cpuControlled * 1000 / streamed, cpuControlled * 100 / streamed, cpuController * 1000 / streamed,
        cpuController * 100 / streamed, streamed);
    std::printf("by thread, ms per second of audio: controlled%s\n  controller%s\n",
                breakdown(cpuControlledBefore, cpuControlledAfter, streamed).c_str(),
                breakdown(cpuControllerBefore, cpuControllerAfter, streamed).c_str());
    kill(controllerPID, SIGTERM);
    kill(controlledPID, SIGTERM);
    controller->finish(20);
    controlled->finish(20);
    return latencies.empty() ? 1 : 0;
}
