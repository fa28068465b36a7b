#include <gtest/gtest.h>

#include "support/LogCapture.h"
#include "support/ManualExecutor.h"
#include "support/fakes/FakeH264Compression.h"
#include "video_send/H264Encoder.h"

namespace kavro::test {
namespace {

using platform::H264CompressionProperty;
using platform::H264EncodedSample;

struct Event {
    VideoEncoderEvent event;
    uint64_t generation;
};

class H264EncoderTest : public ::testing::Test {
  protected:
    void SetUp() override {
        engine = std::make_shared<FakeH264Engine>();
        queue = std::make_shared<ManualExecutor>();
        encoder = H264Encoder::create({queue, engine, [this] { return loginWindowRole; }});
    }

    VideoEncoderConfiguration configuration(uint64_t generation, int64_t width = 640, int64_t height = 360,
                                            int64_t fps = 30) {
        return {width, height, fps, 8000000, 2560, 1440, pixelFormat420f, SessionGeneration(generation)};
    }
    void configure(const VideoEncoderConfiguration& c) {
        encoder->configure(
            c, [this](const EncodedH264Frame& frame) { frames.push_back(frame); },
            [this](const VideoEncoderEvent& event, SessionGeneration g) {
                events.push_back({event, g.rawValue});
            });
        queue->runPending();
    }
    CapturedScreenFrame frame(uint64_t generation, int width = 640, int height = 360) {
        CapturedScreenFrame f;
        f.pixelBuffer = PixelBuffer::make(PixelFormat::nv12, width, height);
        f.streamWidth = width;
        f.streamHeight = height;
        f.generation = SessionGeneration(generation);
        return f;
    }
    std::vector<std::string> errorTexts() const {
        std::vector<std::string> texts;
        for (const auto& e : events) {
            if (e.event.kind == VideoEncoderEvent::Kind::error) texts.push_back(e.event.message);
        }
        return texts;
    }
    std::vector<bool> forcedKeyFrames() const {
        std::vector<bool> forced;
        for (const auto& call : engine->encodes) forced.push_back(call.forceKeyFrame);
        return forced;
    }

    LogCapture log{true};
    bool loginWindowRole = false;
    std::shared_ptr<FakeH264Engine> engine;
    std::shared_ptr<ManualExecutor> queue;
    std::shared_ptr<H264Encoder> encoder;
    std::vector<EncodedH264Frame> frames;
    std::vector<Event> events;
};

TEST_F(H264EncoderTest, SlowEngineEncodesOnlyTheNewestOfTheFramesThatArrivedMeanwhile) {
    engine->outputExecutor = queue;
    engine->outputDelaySeconds = 0.100;
    configure(configuration(1));

    auto first = frame(1);
    encoder->submit(first);
    queue->runPending();
    ASSERT_EQ(engine->encodes.size(), 1u);

    // Three captures while the first is inside the engine: each replaces the one before.
    std::vector<std::weak_ptr<PixelBuffer>> replaced;
    for (int i = 0; i < 3; ++i) {
        auto next = frame(1);
        if (i < 2) replaced.push_back(next.pixelBuffer);
        encoder->submit(std::move(next));
        queue->advance(0.010);
    }
    auto newest = engine->encodes.size() == 1 ? nullptr : engine->encodes.back().pixelBuffer;
    EXPECT_EQ(engine->encodes.size(), 1u) << "nothing enters the engine while a frame is in flight";
    for (const auto& weak : replaced) EXPECT_TRUE(weak.expired()) << "replaced frames are released unencoded";

    queue->advance(0.100);  // the first output arrives; the newest waiting frame follows it
    ASSERT_EQ(engine->encodes.size(), 2u);
    ASSERT_EQ(frames.size(), 1u);
    queue->advance(0.100);
    ASSERT_EQ(frames.size(), 2u);
    EXPECT_EQ(engine->encodes[1].presentationTime, (MediaTime{1, 30}));
    EXPECT_EQ(frames[1].annexB.back(), 1) << "the second access unit is the second encode call's";
}

TEST_F(H264EncoderTest, FirstFrameIsKeyAndCarriesTheConfigurationsSizes) {
    configure(configuration(4));
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].event, VideoEncoderEvent::configured(640, 360, 30, 8000000));
    EXPECT_EQ(events[0].generation, 4u);
    EXPECT_EQ(log.messages("VIDEO][ENCODE", "INFO"),
              std::vector<std::string>{"hardware H.264 encoder active; input_fourcc=420f raw-frame "
                                       "mailbox=latest-only in_flight_limit=1 max_frame_delay=0 "
                                       "low_latency_rate_control=1 speed_priority=1"});
    ASSERT_EQ(engine->requests.size(), 1u);
    EXPECT_EQ(engine->requests[0].inputPixelFormat, pixelFormat420f);
    const auto& properties = engine->properties[0];
    EXPECT_EQ(properties.size(), 13u);
    EXPECT_EQ(std::get<int64_t>(properties.at(H264CompressionProperty::maxKeyFrameInterval)), 30);
    EXPECT_EQ(std::get<double>(properties.at(H264CompressionProperty::maxKeyFrameIntervalDuration)), 1.0);
    EXPECT_EQ(std::get<int64_t>(properties.at(H264CompressionProperty::averageBitRate)), 8000000);
    EXPECT_EQ(std::get<bool>(properties.at(H264CompressionProperty::allowFrameReordering)), false);

    for (int i = 0; i < 2; ++i) {
        encoder->submit(frame(4));
        queue->runPending();
    }
    ASSERT_EQ(frames.size(), 2u);
    EXPECT_TRUE(frames[0].isKeyFrame);
    EXPECT_EQ(frames[0].annexB,
              (std::vector<uint8_t>{0, 0, 0, 1, 0x67, 1, 2, 0, 0, 0, 1, 0x68, 3, 0, 0, 0, 1, 0x65, 0}));
    EXPECT_FALSE(frames[1].isKeyFrame);
    EXPECT_EQ(frames[1].annexB, (std::vector<uint8_t>{0, 0, 0, 1, 0x41, 1}));
    EXPECT_EQ(frames[1].width, 640);
    EXPECT_EQ(frames[1].height, 360);
    EXPECT_EQ(frames[1].desktopWidth, 2560);
    EXPECT_EQ(frames[1].desktopHeight, 1440);
    EXPECT_EQ(frames[1].generation, SessionGeneration(4));
}

TEST_F(H264EncoderTest, KeyFramesFollowRequestsAndEveryFailure) {
    configure(configuration(2));
    auto encodeOne = [&] {
        encoder->submit(frame(2));
        queue->runPending();
    };
    encodeOne();  // 0: first after configure
    encodeOne();  // 1
    encoder->requestKeyFrame();
    encodeOne();  // 2: requested
    encodeOne();  // 3

    engine->encodeStatuses = {-5};
    encodeOne();  // 4: refused by the engine
    encodeOne();  // 5: forced after the refusal

    engine->holdOutputs = true;
    encodeOne();  // 6: its output fails
    engine->releaseOutput(FakeH264Engine::HeldOutput{0, -7, 0, std::nullopt});
    queue->runPending();
    encodeOne();  // 7: forced after the failed output

    H264EncodedSample broken = FakeH264Engine::sampleFor(8, false);
    broken.dataBuffer = std::vector<uint8_t>{0, 0, 0, 1, 0x41, 0, 0};  // two bytes left over
    engine->releaseOutput(FakeH264Engine::HeldOutput{0, 0, 0, broken});
    queue->runPending();
    encodeOne();  // 8: forced after the conversion failure

    engine->releaseOutput();
    queue->runPending();
    encodeOne();  // 9: a dropped frame frees the slot without an event and forces nothing
    engine->releaseOutput(
        FakeH264Engine::HeldOutput{0, 0, platform::h264EncodeInfoFrameDropped, std::nullopt});
    queue->runPending();
    encodeOne();  // 10
    engine->releaseOutput();
    queue->runPending();

    EXPECT_EQ(forcedKeyFrames(),
              (std::vector<bool>{true, false, true, false, false, true, false, true, true, false, false}));
    EXPECT_EQ(errorTexts(), (std::vector<std::string>{
                                "VTCompressionSessionEncodeFrame failed status=-5",
                                "VideoToolbox output failed status=-7",
                                "H.264 output conversion failed: AVCC payload has 2 trailing bytes",
                            }));
    // Presentation times count accepted frames only: the refused frame 4 took no number.
    EXPECT_EQ(engine->encodes[5].presentationTime, (MediaTime{4, 30}));
}

TEST_F(H264EncoderTest, FramesThatCannotBeEncodedAreDroppedAsSpecified) {
    configure(configuration(5, 1920, 1088));
    encoder->submit(frame(5, 1920, 1080));
    queue->runPending();
    EXPECT_EQ(errorTexts(),
              std::vector<std::string>{"Capture/encoder size mismatch capture=1920x1080 encoder=1920x1088"});
    EXPECT_TRUE(engine->encodes.empty());

    encoder->submit(frame(4, 1920, 1088));  // an older generation: silently dropped
    queue->runPending();
    EXPECT_TRUE(engine->encodes.empty());
    EXPECT_EQ(events.size(), 2u);

    encoder->submit(frame(5, 1920, 1088));
    queue->runPending();
    ASSERT_EQ(engine->encodes.size(), 1u);
    EXPECT_TRUE(engine->encodes[0].forceKeyFrame) << "a size mismatch does not use up the first key frame";
}

TEST_F(H264EncoderTest, TimescaleFollowsTheFrameRate) {
    struct Case {
        int64_t fps;
        int32_t timescale;
    };
    for (const Case& c : {Case{30, 30}, Case{2, 2}, Case{1, 1}, Case{0, 1}}) {
        configure(configuration(9, 640, 360, c.fps));
        engine->encodes.clear();
        for (int i = 0; i < 2; ++i) {
            encoder->submit(frame(9));
            queue->runPending();
        }
        ASSERT_EQ(engine->encodes.size(), 2u);
        EXPECT_EQ(engine->encodes[1].presentationTime, (MediaTime{1, c.timescale})) << c.fps;
        EXPECT_EQ(engine->encodes[1].duration, (MediaTime{1, c.timescale})) << c.fps;
    }
}

TEST_F(H264EncoderTest, SessionSetUpFailuresAreReported) {
    engine->createStatuses = {-3};
    configure(configuration(1));
    EXPECT_EQ(errorTexts(), std::vector<std::string>{"VTCompressionSessionCreate failed status=-3"});
    EXPECT_EQ(engine->requests.size(), 1u) << "one attempt outside the login window";
    encoder->submit(frame(1));
    queue->runPending();
    EXPECT_TRUE(engine->encodes.empty());

    // Login window: one warning, then a second attempt that lets the platform pick the engine.
    events.clear();
    loginWindowRole = true;
    engine->createStatuses = {-3};
    configure(configuration(2));
    ASSERT_EQ(engine->requests.size(), 3u);
    EXPECT_TRUE(engine->requests[1].useEncoderSpecification);
    EXPECT_FALSE(engine->requests[2].useEncoderSpecification);
    EXPECT_EQ(log.messages("VIDEO][ENCODE][LOGINWINDOW_FALLBACK", "WARN"),
              std::vector<std::string>{
                  "hardware encoder create failed status=-3 size=640x360 action=retry-automatic-encoder"});
    EXPECT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].event.kind, VideoEncoderEvent::Kind::configured);

    // A refused property is only logged; a failed prepare returns to idle.
    events.clear();
    engine->propertyStatuses[H264CompressionProperty::colorPrimaries] = -4;
    engine->propertyStatuses[H264CompressionProperty::yCbCrMatrix] = -9;
    engine->prepareStatus = -6;
    configure(configuration(3));
    EXPECT_EQ(log.messages("VIDEO][ENCODE", "WARN"),
              std::vector<std::string>{
                  "one encoder property was rejected status=-4; continuing with supported properties"});
    EXPECT_EQ(errorTexts(),
              std::vector<std::string>{"VTCompressionSessionPrepareToEncodeFrames failed status=-6"});
    EXPECT_TRUE(engine->invalidated.back());
    encoder->submit(frame(3));
    queue->runPending();
    EXPECT_TRUE(engine->encodes.empty());
}

TEST_F(H264EncoderTest, StopLogsOnlyAfterAConfiguration) {
    encoder->stop();
    queue->runPending();
    EXPECT_TRUE(log.messages("VIDEO][ENCODE").empty());
    configure(configuration(7));
    encoder->stop();
    queue->runPending();
    EXPECT_EQ(log.messages("VIDEO][ENCODE").back(), "stopped generation=7");
    encoder->submit(frame(7));
    queue->runPending();
    EXPECT_TRUE(engine->encodes.empty());
}

TEST_F(H264EncoderTest, OutputOfATornDownSessionIsNeverStampedWithTheNextOne) {
    engine->holdOutputs = true;
    configure(configuration(1, 640, 360));
    encoder->submit(frame(1, 640, 360));
    queue->runPending();

    configure(configuration(2, 1280, 720));
    encoder->submit(frame(2, 1280, 720));
    queue->runPending();
    ASSERT_EQ(engine->encodes.size(), 2u);

    engine->releaseOutput();  // the old session's frame finishes late
    queue->runPending();
    EXPECT_TRUE(frames.empty());

    encoder->submit(frame(2, 1280, 720));
    queue->runPending();
    EXPECT_EQ(engine->encodes.size(), 2u) << "the new session's frame still holds the in-flight slot";

    engine->releaseOutput();
    queue->runPending();
    ASSERT_EQ(frames.size(), 1u);
    EXPECT_EQ(frames[0].generation, SessionGeneration(2));
    EXPECT_EQ(frames[0].width, 1280);
    EXPECT_EQ(engine->encodes.size(), 3u);
}

TEST(H264AnnexBTest, ConvertsLengthPrefixedUnitsAndReportsEveryMalformedSample) {
    const auto good = FakeH264Engine::sampleFor(3, true);
    EXPECT_EQ(H264Encoder::annexBData(good, false), (std::vector<uint8_t>{0, 0, 0, 1, 0x65, 3}));

    H264EncodedSample twoUnits = good;
    twoUnits.dataBuffer = std::vector<uint8_t>{0, 0, 0, 1, 0x06, 0, 0, 0, 3, 0x65, 0xAA, 0xBB};
    EXPECT_EQ(H264Encoder::annexBData(twoUnits, true),
              (std::vector<uint8_t>{0, 0, 0, 1, 0x67, 1, 2, 0, 0, 0,    1,    0x68, 3,
                                    0, 0, 0, 1, 0x06, 0, 0, 0, 1, 0x65, 0xAA, 0xBB}));
    H264EncodedSample empty = good;
    empty.dataBuffer = std::vector<uint8_t>{};
    EXPECT_EQ(H264Encoder::annexBData(empty, true),
              (std::vector<uint8_t>{0, 0, 0, 1, 0x67, 1, 2, 0, 0, 0, 1, 0x68, 3}));
    EXPECT_TRUE(H264Encoder::annexBData(empty, false).empty());

    struct Case {
        std::string name;
        std::function<void(H264EncodedSample&)> mutate;
        bool keyFrame;
        std::string description;
    };
    const std::vector<Case> cases = {
        {"no format description", [](auto& s) { s.formatDescription.reset(); }, false,
         "missing H.264 format description"},
        {"parameter sets unreadable", [](auto& s) { s.formatDescription->parameterSetStatus = -12; }, false,
         "parameter set extraction failed status=-12"},
        {"empty parameter set", [](auto& s) { s.formatDescription->parameterSets[1].clear(); }, true,
         "parameter set extraction failed status=0"},
        {"two-byte length fields", [](auto& s) { s.formatDescription->nalUnitLengthSize = 2; }, false,
         "unsupported AVCC NAL length size 2"},
        {"no data", [](auto& s) { s.dataBuffer.reset(); }, false, "missing H.264 block buffer"},
        {"zero length",
         [](auto& s) {
             s.dataBuffer = std::vector<uint8_t>{0, 0, 0, 0, 0x65};
         },
         false, "invalid AVCC NAL length 0"},
        {"length past the end",
         [](auto& s) {
             s.dataBuffer = std::vector<uint8_t>{0, 0, 1, 0, 0x65};
         },
         false, "invalid AVCC NAL length 256"},
        {"trailing bytes",
         [](auto& s) {
             s.dataBuffer->insert(s.dataBuffer->end(), {0, 0});
         },
         false, "AVCC payload has 2 trailing bytes"},
    };
    for (const auto& c : cases) {
        H264EncodedSample sample = good;
        c.mutate(sample);
        try {
            H264Encoder::annexBData(sample, c.keyFrame);
            ADD_FAILURE() << c.name << ": no error";
        } catch (const EncoderOutputError& error) {
            EXPECT_EQ(std::string(error.what()), c.description) << c.name;
        }
    }
}

// 8 Mbit/s at 30 fps is a share of 33333 bytes a frame: refinement starts after
// a frame of at least a quarter of it and ends after one below a sixteenth.
TEST_F(H264EncoderTest, AStillPictureAfterALargeFrameIsEncodedAgainUntilOneComesOutSmall) {
    struct Case {
        const char* name;
        std::deque<size_t> sizes;
        size_t refinements;
    };
    const Case cases[] = {
        {"small frame", {8000}, 0},
        {"large frame, then smaller ones", {8400, 20000, 5000, 2000, 30000}, 3},
        {"never small: at most fifteen", std::deque<size_t>(40, 30000), 15},
        // A key frame inside the refinement is as soft as the first: it starts the count afresh.
        {"key frame on the way", std::deque<size_t>(40, 30000), 2 + 15},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        engine = std::make_shared<FakeH264Engine>();
        encoder = H264Encoder::create({queue, engine, nullptr});
        engine->sampleSizes = c.sizes;
        frames.clear();
        configure(configuration(1));
        const bool keyOnTheWay = std::string(c.name) == "key frame on the way";

        auto still = frame(1);
        encoder->submit(still);
        queue->runPending();
        if (keyOnTheWay) {
            queue->advance(2.5 / 30);
            encoder->requestKeyFrame();
        } else {
            // Two frame intervals before the first, one between the others.
            queue->advance(1.9 / 30);
            EXPECT_EQ(engine->encodes.size(), 1u);
        }
        queue->advance(10.0);
        ASSERT_EQ(engine->encodes.size(), 1 + c.refinements);
        EXPECT_EQ(frames.size(), 1 + c.refinements);
        for (size_t i = 0; i < engine->encodes.size(); ++i) {
            const auto& call = engine->encodes[i];
            EXPECT_EQ(call.pixelBuffer, still.pixelBuffer);
            EXPECT_EQ(call.presentationTime.value, static_cast<int64_t>(i));
            EXPECT_EQ(call.forceKeyFrame, i == 0 || (keyOnTheWay && i == 2));
        }
    }
}

TEST_F(H264EncoderTest, ANewCaptureOrAStopEndsTheRefinement) {
    engine->sampleSizes = std::deque<size_t>(40, 30000);
    configure(configuration(1));
    auto first = frame(1);
    encoder->submit(first);
    queue->runPending();

    // A capture before the first refinement is due: the first picture is not encoded again.
    queue->advance(1.0 / 30);
    auto second = frame(1);
    encoder->submit(second);
    queue->runPending();
    ASSERT_EQ(engine->encodes.size(), 2u);

    // One during the refinement of the second ends it; the third is refined in turn.
    queue->advance(2.0 / 30 + 1.0 / 30);
    ASSERT_EQ(engine->encodes.size(), 4u);
    auto third = frame(1);
    encoder->submit(third);
    queue->runPending();
    queue->advance(2.0 / 30 + 1.0 / 30);
    ASSERT_EQ(engine->encodes.size(), 7u);
    const PixelBuffer* expected[] = {
        first.pixelBuffer.get(), second.pixelBuffer.get(), second.pixelBuffer.get(), second.pixelBuffer.get(),
        third.pixelBuffer.get(), third.pixelBuffer.get(),  third.pixelBuffer.get()};
    for (size_t i = 0; i < 7; ++i) EXPECT_EQ(engine->encodes[i].pixelBuffer.get(), expected[i]) << i;

    // Nothing after a stop, and the picture is let go.
    std::weak_ptr<PixelBuffer> thirdBuffer = third.pixelBuffer;
    third.pixelBuffer.reset();
    encoder->stop();
    queue->advance(10.0);
    EXPECT_EQ(engine->encodes.size(), 7u);
    engine->encodes.clear();
    EXPECT_TRUE(thirdBuffer.expired());
}

TEST(H264AnnexBTest, KeyFrameTestReadsTheFirstAttachment) {
    H264EncodedSample sample;
    EXPECT_TRUE(H264Encoder::isKeyFrame(sample));
    sample.attachments = std::vector<platform::H264SampleAttachment>{};
    EXPECT_TRUE(H264Encoder::isKeyFrame(sample));
    sample.attachments = std::vector<platform::H264SampleAttachment>{{std::nullopt}};
    EXPECT_TRUE(H264Encoder::isKeyFrame(sample));
    sample.attachments = std::vector<platform::H264SampleAttachment>{{false}};
    EXPECT_TRUE(H264Encoder::isKeyFrame(sample));
    sample.attachments = std::vector<platform::H264SampleAttachment>{{true}};
    EXPECT_FALSE(H264Encoder::isKeyFrame(sample));
}

TEST(H264AnnexBTest, FourCCTextIsASCIIOrHex) {
    EXPECT_EQ(fourCCText(pixelFormat420f), "420f");
    EXPECT_EQ(fourCCText(pixelFormatBGRA), "BGRA");
    EXPECT_EQ(fourCCText(0x80343230), "0x80343230");
}

}  // namespace
}  // namespace kavro::test
