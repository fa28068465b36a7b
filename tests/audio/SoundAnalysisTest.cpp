// The recording analysis the sound tests rely on: a busy machine drops or repeats
// a capture piece now and then, and the tone must still be told by its pitch.
#include <gtest/gtest.h>

#include "support/PulseAudioServer.h"

namespace kavro::test {
namespace {

// A 44.1 kHz sink's 10 ms piece, interleaved stereo: not a whole number of the tones' periods.
constexpr size_t piece = 2 * 441;

std::vector<int16_t> withQuietLead(std::vector<int16_t> tone) {
    tone.insert(tone.begin(), 2 * 4800, 0);
    return tone;
}

TEST(SoundAnalysis, FindsThePitchThroughDroppedRepeatedAndLatePieces) {
    struct Case {
        std::string name;
        // Changes the tone at a 10 ms piece boundary `at` (in samples).
        void (*damage)(std::vector<int16_t>& tone, size_t at);
    };
    const std::vector<Case> cases = {
        {"whole", [](std::vector<int16_t>&, size_t) {}},
        {"a piece dropped every 55 ms",
         [](std::vector<int16_t>& tone, size_t at) {
             for (size_t p = at; p + piece < tone.size(); p += 6 * piece) {
                 tone.erase(tone.begin() + static_cast<std::ptrdiff_t>(p),
                            tone.begin() + static_cast<std::ptrdiff_t>(p + piece));
             }
         }},
        {"a piece repeated every 74 ms",
         [](std::vector<int16_t>& tone, size_t at) {
             for (size_t p = at; p + piece < tone.size(); p += 8 * piece) {
                 const std::vector<int16_t> copy(tone.begin() + static_cast<std::ptrdiff_t>(p),
                                                 tone.begin() + static_cast<std::ptrdiff_t>(p + piece));
                 tone.insert(tone.begin() + static_cast<std::ptrdiff_t>(p), copy.begin(), copy.end());
             }
         }},
        {"20 ms late twice",
         [](std::vector<int16_t>& tone, size_t at) {
             tone.insert(tone.begin() + static_cast<std::ptrdiff_t>(at), 2 * piece, 0);
             tone.insert(tone.begin() + static_cast<std::ptrdiff_t>(at + 23 * piece), 2 * piece, 0);
         }},
    };
    for (const double frequency : {1000.0, 2000.0, 2995.0}) {
        for (const Case& c : cases) {
            std::vector<int16_t> tone = sineTone(frequency, 0.5, 1.0);
            // Pieces start where the tone's phase does not come back, so every cut is a jump.
            c.damage(tone, 2 * 4800 + piece / 3 * 2);
            const SoundAnalysis heard = analyseRecording(withQuietLead(tone), 0.8);
            EXPECT_EQ(heard.onsetFrame, 4800) << c.name << " at " << frequency;
            EXPECT_NEAR(heard.dominantFrequency, frequency, 2) << c.name << " at " << frequency;
        }
    }
}

TEST(SoundAnalysis, TheStrongerOfTwoTonesAndNothingInQuiet) {
    std::vector<int16_t> mixed = sineTone(2000, 0.4, 1.0);
    const std::vector<int16_t> weaker = sineTone(1000, 0.1, 1.0);
    for (size_t i = 0; i < mixed.size(); ++i) mixed[i] = static_cast<int16_t>(mixed[i] + weaker[i]);
    EXPECT_NEAR(analyseRecording(withQuietLead(mixed), 0.8).dominantFrequency, 2000, 2);
    EXPECT_EQ(analyseRecording(std::vector<int16_t>(2 * 48000, 0), 0.8).onsetFrame, -1);
}

}  // namespace
}  // namespace kavro::test
