// A private PulseAudio server for a test: `pulseaudio --daemonize=no -n` with
// its runtime, state and home folders in a temporary directory, a native
// socket there (anonymous access) and one null sink, so nothing reaches the
// machine's own sound. Clients find it through PULSE_SERVER, which
// environmentEntry() gives for a child process and useInThisProcess() sets for
// the test's own libpulse clients. The server ends with the object, or with
// the thread that made it when the test crashes; restart() kills it (by its
// pid, as a crash would) and starts it again at the same address.
//
//   PulseAudioServer sound;
//   KAVRO_REQUIRE_PULSEAUDIO(sound);   // skips the test with the reason
#pragma once

#include <sys/types.h>

#include <memory>
#include <string>
#include <vector>

#include "support/TemporaryDirectory.h"

namespace kavro::test {

class PulseAudioServer {
  public:
    static constexpr const char* sinkName = "kvsink";

    PulseAudioServer();
    ~PulseAudioServer();
    PulseAudioServer(const PulseAudioServer&) = delete;
    PulseAudioServer& operator=(const PulseAudioServer&) = delete;

    bool isRunning() const { return pid_ > 0; }
    const std::string& failure() const { return failure_; }
    pid_t pid() const { return pid_; }
    // "unix:<folder>/native".
    std::string address() const;
    std::string monitorName() const { return std::string(sinkName) + ".monitor"; }
    // "PULSE_SERVER=<address>".
    std::string environmentEntry() const { return "PULSE_SERVER=" + address(); }
    // Sets PULSE_SERVER for this process while the server lives.
    void useInThisProcess();
    // `pactl`, `pacat`, `parec`… with --server set to this one.
    std::vector<std::string> client(const std::string& tool, const std::vector<std::string>& arguments) const;
    // Runs `pactl <arguments>`; true when it succeeded.
    bool pactl(const std::vector<std::string>& arguments, std::string* output = nullptr) const;
    // Kills the server with SIGKILL (every client's connection ends at once) and starts a new one at
    // the same address with the same sink; false with failure() when it does not come back.
    bool restart();

  private:
    void start();
    void stop();
    void keepSinkResponsive();

    TemporaryDirectory folder_;
    pid_t pid_ = -1;
    pid_t keeperPid_ = -1;
    std::string failure_;
    std::unique_ptr<ScopedEnvironment> environment_;
};

// A raw s16le stereo 48000 Hz recording and what the audio tests check in it.
struct SoundAnalysis {
    // Frame index where the sound first rises above the quiet level; -1 for none.
    int64_t onsetFrame = -1;
    double dominantFrequency = 0;  // Hz, of the left channel after the onset
    double rmsLevel = 0;           // of the left channel after the onset, 1.0 = full scale
    double longestGapMilliseconds = 0;
};
// Frame index where the sound first rises above the quiet level; -1 for none.
int64_t soundOnsetFrame(const std::vector<int16_t>& interleavedStereo);
// Looks at `seconds` of sound from the onset on (the whole rest when 0).
SoundAnalysis analyseRecording(const std::vector<int16_t>& interleavedStereo, double seconds);
// Interleaved s16le stereo of a sine at 48000 Hz.
std::vector<int16_t> sineTone(double frequency, double amplitude, double seconds);
std::vector<int16_t> readRawStereo(const std::string& path);
void writeRawStereo(const std::string& path, const std::vector<int16_t>& samples);

// A tone played by pacat while the listener's sink monitor is recorded. `player` is pacat's command
// up to where the sound goes (its server and sink); the tone's own arguments follow it.
struct HeardTone {
    bool played = false;
    std::string playerError;
    // From the moment the tone is heard, over all but the last half second of it.
    SoundAnalysis heard;
};
HeardTone playToneAndListen(const PulseAudioServer& listener, std::vector<std::string> player,
                            double frequency, double amplitude, double seconds);
// The same with the recorder named as the player is: parec's command up to its source.
HeardTone playToneAndRecord(std::vector<std::string> recorder, std::vector<std::string> player,
                            double frequency, double amplitude, double seconds);

}  // namespace kavro::test

#define KAVRO_REQUIRE_PULSEAUDIO(server) \
    if (!(server).isRunning()) GTEST_SKIP() << "no PulseAudio server for this test: " << (server).failure()
