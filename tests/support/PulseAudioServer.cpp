#include "support/PulseAudioServer.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstring>
#include <fstream>
#include <numbers>
#include <optional>
#include <thread>

#include "base/ProcessRunner.h"
#include "support/TestChildProcess.h"

namespace kavro::test {

namespace {

constexpr double sampleRate = 48000;

bool socketAccepts(const std::string& path) {
    const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
    const bool connected = connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    close(fd);
    return connected;
}

// The sink's current latency in microseconds as pactl reports it; none when unreadable.
std::optional<long> sinkLatency(const std::string& listing) {
    const size_t at = listing.find("Latency: ");
    if (at == std::string::npos) return std::nullopt;
    return std::strtol(listing.c_str() + at + 9, nullptr, 10);
}

}  // namespace

PulseAudioServer::PulseAudioServer() {
    for (const char* sub : {"run", "state", "home"}) mkdir(folder_.file(sub).c_str(), 0700);
    start();
}

void PulseAudioServer::start() {
    failure_.clear();
    const std::string executable = executableInPath("pulseaudio");
    if (executable.empty()) {
        failure_ = "pulseaudio is not installed (package pulseaudio)";
        return;
    }
    const std::string socketPath = folder_.file("native");
    const std::vector<std::string> arguments = {
        executable,
        "--daemonize=no",
        "-n",
        "--exit-idle-time=-1",
        "--use-pid-file=no",
        "--system=false",
        "--log-target=stderr",
        "-L",
        "module-native-protocol-unix socket=" + socketPath + " auth-anonymous=1",
        "-L",
        std::string("module-null-sink sink_name=") + sinkName + " rate=48000 channels=2",
    };
    const std::vector<std::string> environment = {
        "HOME=" + folder_.file("home"),
        "XDG_RUNTIME_DIR=" + folder_.file("run"),
        "PULSE_RUNTIME_PATH=" + folder_.file("run"),
        "PULSE_STATE_PATH=" + folder_.file("state"),
        "PATH=/usr/bin:/bin",
    };
    const int logFd =
        open(folder_.file("server.log").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    const pid_t pid = startChild(arguments, environment, logFd);
    if (logFd >= 0) close(logFd);
    if (pid < 0) {
        failure_ = std::string("cannot start pulseaudio: ") + std::strerror(errno);
        return;
    }
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(15);
    while (std::chrono::steady_clock::now() < deadline) {
        int status = 0;
        if (waitpid(pid, &status, WNOHANG) == pid) {
            failure_ = "pulseaudio ended at start: " + folder_.read("server.log");
            return;
        }
        if (socketAccepts(socketPath)) {
            pid_ = pid;
            // Answers once its start-up modules are loaded.
            if (pactl({"info"})) {
                keepSinkResponsive();
                return;
            }
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    pid_ = -1;
    endChild(pid);
    failure_ = "pulseaudio did not answer within 15 s: " + folder_.read("server.log");
}

PulseAudioServer::~PulseAudioServer() {
    environment_.reset();
    stop();
}

void PulseAudioServer::stop() {
    endChild(keeperPid_);
    endChild(pid_);
    keeperPid_ = pid_ = -1;
}

bool PulseAudioServer::restart() {
    if (pid_ > 0) {
        ::kill(pid_, SIGKILL);
        stop();
    }
    ::unlink(folder_.file("native").c_str());
    start();
    return isRunning();
}

void PulseAudioServer::keepSinkResponsive() {
    // An idle null sink renders two seconds ahead and a new stream waits for that to pass; a
    // low-latency reader of its monitor keeps it rendering in small steps. The first two seconds
    // are waited out here, once.
    const std::string parec = executableInPath("parec");
    if (parec.empty()) return;
    keeperPid_ =
        startChild({parec, "--server=" + address(), "-d", monitorName(), "--raw", "--latency-msec=5"},
                   {"HOME=" + folder_.file("home"), "PATH=/usr/bin:/bin"});
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    std::string listing;
    while (std::chrono::steady_clock::now() < deadline) {
        if (pactl({"list", "sinks"}, &listing)) {
            const auto latency = sinkLatency(listing);
            if (latency && *latency < 50000) return;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
}

std::string PulseAudioServer::address() const {
    return "unix:" + folder_.file("native");
}

void PulseAudioServer::useInThisProcess() {
    environment_ = std::make_unique<ScopedEnvironment>("PULSE_SERVER", address().c_str());
}

std::vector<std::string> PulseAudioServer::client(const std::string& tool,
                                                  const std::vector<std::string>& arguments) const {
    std::vector<std::string> command = {tool, "--server=" + address()};
    command.insert(command.end(), arguments.begin(), arguments.end());
    return command;
}

bool PulseAudioServer::pactl(const std::vector<std::string>& arguments, std::string* output) const {
    ProcessOptions options;
    options.timeoutSeconds = 10;
    const ProcessResult result = runProcess(client("pactl", arguments), options);
    if (output) *output = result.standardOutput;
    return result.succeeded();
}

std::vector<int16_t> sineTone(double frequency, double amplitude, double seconds) {
    const auto frames = static_cast<size_t>(seconds * sampleRate);
    std::vector<int16_t> samples(frames * 2);
    for (size_t i = 0; i < frames; ++i) {
        const double value =
            amplitude * std::sin(2 * std::numbers::pi * frequency * static_cast<double>(i) / sampleRate);
        samples[2 * i] = samples[2 * i + 1] = static_cast<int16_t>(std::lround(value * 32767));
    }
    return samples;
}

std::vector<int16_t> readRawStereo(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::vector<char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::vector<int16_t> samples(bytes.size() / 4 * 2);
    std::memcpy(samples.data(), bytes.data(), samples.size() * 2);
    return samples;
}

void writeRawStereo(const std::string& path, const std::vector<int16_t>& samples) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(samples.data()),
              static_cast<std::streamsize>(samples.size() * 2));
}

namespace {

double leftChannel(const std::vector<int16_t>& interleavedStereo, size_t frame) {
    return interleavedStereo[2 * frame] / 32768.0;
}

// The onset and the gaps are judged by 5 ms windows against a quiet level.
constexpr size_t levelWindow = 240;
constexpr double quietLevel = 0.02;

double windowRMS(const std::vector<int16_t>& interleavedStereo, size_t start) {
    double sum = 0;
    for (size_t i = start; i < start + levelWindow; ++i) {
        const double value = leftChannel(interleavedStereo, i);
        sum += value * value;
    }
    return std::sqrt(sum / levelWindow);
}

// The strongest frequency of the left channel in [from, end): the median of the
// peaks of Hann-windowed 20 ms stretches, quiet ones left out. A piece a busy
// capture drops or repeats jumps the tone's phase, which moves the peak of a
// stretch that holds the jump; the median keeps to the stretches without one.
double dominantFrequency(const std::vector<int16_t>& interleavedStereo, size_t from, size_t end) {
    constexpr size_t stretch = 960;
    constexpr size_t mostStretches = 40;
    std::vector<double> windowed(stretch);
    const double* samples = windowed.data();
    // Goertzel: one multiply-add per sample instead of a sine and a cosine.
    auto power = [samples](double frequency) {
        const double coefficient = 2 * std::cos(2 * std::numbers::pi * frequency / sampleRate);
        double previous = 0;
        double beforePrevious = 0;
        for (const double* x = samples; x < samples + stretch; ++x) {
            const double current = *x + coefficient * previous - beforePrevious;
            beforePrevious = previous;
            previous = current;
        }
        return previous * previous + beforePrevious * beforePrevious -
               coefficient * previous * beforePrevious;
    };
    auto strongest = [&power](double low, double high, double step) {
        double best = low;
        double bestPower = -1;
        for (double frequency = low; frequency <= high; frequency += step) {
            const double p = power(frequency);
            if (p > bestPower) {
                bestPower = p;
                best = frequency;
            }
        }
        return best;
    };
    std::vector<double> peaks;
    for (size_t start = from; start + stretch <= end && peaks.size() < mostStretches; start += stretch) {
        double sum = 0;
        for (size_t i = 0; i < stretch; ++i) {
            const double value = leftChannel(interleavedStereo, start + i);
            sum += value * value;
            windowed[i] = value * (0.5 - 0.5 * std::cos(2 * std::numbers::pi * static_cast<double>(i) /
                                                        static_cast<double>(stretch - 1)));
        }
        if (std::sqrt(sum / stretch) <= quietLevel) continue;
        // The main lobe is 200 Hz wide: a 10 Hz search finds it, a 0.5 Hz one its top.
        const double coarse = strongest(50, 10000, 10);
        peaks.push_back(strongest(coarse - 10, coarse + 10, 0.5));
    }
    if (peaks.empty()) return 0;
    std::nth_element(peaks.begin(), peaks.begin() + static_cast<std::ptrdiff_t>(peaks.size() / 2),
                     peaks.end());
    return peaks[peaks.size() / 2];
}

}  // namespace

int64_t soundOnsetFrame(const std::vector<int16_t>& interleavedStereo) {
    const size_t frames = interleavedStereo.size() / 2;
    for (size_t start = 0; start + levelWindow <= frames; start += levelWindow) {
        if (windowRMS(interleavedStereo, start) > quietLevel) return static_cast<int64_t>(start);
    }
    return -1;
}

SoundAnalysis analyseRecording(const std::vector<int16_t>& interleavedStereo, double seconds) {
    SoundAnalysis analysis;
    const size_t frames = interleavedStereo.size() / 2;
    analysis.onsetFrame = soundOnsetFrame(interleavedStereo);
    if (analysis.onsetFrame < 0) return analysis;
    const size_t begin = static_cast<size_t>(analysis.onsetFrame);
    size_t end = frames;
    if (seconds > 0) end = std::min(frames, begin + static_cast<size_t>(seconds * sampleRate));

    // Gaps: runs of quiet windows.
    size_t quietRun = 0;
    size_t longest = 0;
    for (size_t start = begin; start + levelWindow <= end; start += levelWindow) {
        quietRun = windowRMS(interleavedStereo, start) <= quietLevel ? quietRun + levelWindow : 0;
        longest = std::max(longest, quietRun);
    }
    analysis.longestGapMilliseconds = static_cast<double>(longest) * 1000 / sampleRate;

    double sum = 0;
    for (size_t i = begin; i < end; ++i)
        sum += leftChannel(interleavedStereo, i) * leftChannel(interleavedStereo, i);
    analysis.rmsLevel = end > begin ? std::sqrt(sum / static_cast<double>(end - begin)) : 0;

    // Past the first 0.1 s, where the sound may still be rising.
    analysis.dominantFrequency = dominantFrequency(interleavedStereo, std::min(begin + 4800, end), end);
    return analysis;
}

HeardTone playToneAndListen(const PulseAudioServer& listener, std::vector<std::string> player,
                            double frequency, double amplitude, double seconds) {
    return playToneAndRecord(listener.client("parec", {"-d", listener.monitorName()}), std::move(player),
                             frequency, amplitude, seconds);
}

HeardTone playToneAndRecord(std::vector<std::string> recorderCommand, std::vector<std::string> player,
                            double frequency, double amplitude, double seconds) {
    std::string recording;
    recorderCommand.insert(recorderCommand.end(),
                           {"--format=s16le", "--rate=48000", "--channels=2", "--raw", "--latency-msec=10"});
    std::thread recorder([&] {
        ProcessOptions options;
        options.timeoutSeconds = seconds + 2.5;
        options.maxOutputBytes = 16u << 20;
        recording = runProcess(recorderCommand, options).standardOutput;
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    TemporaryDirectory folder;
    const std::string tone = folder.file("tone.raw");
    writeRawStereo(tone, sineTone(frequency, amplitude, seconds));
    // Half a second of buffer: a player starved on a busy machine would leave gaps of its own.
    player.insert(player.end(), {"-p", "--format=s16le", "--rate=48000", "--channels=2", "--raw",
                                 "--latency-msec=500", tone});
    ProcessOptions playOptions;
    playOptions.timeoutSeconds = seconds + 10;
    const ProcessResult played = runProcess(player, playOptions);
    recorder.join();

    HeardTone result;
    result.played = played.succeeded();
    result.playerError = played.standardError;
    std::vector<int16_t> samples(recording.size() / 4 * 2);
    std::memcpy(samples.data(), recording.data(), samples.size() * 2);
    result.heard = analyseRecording(samples, seconds - 0.5);
    return result;
}

}  // namespace kavro::test
