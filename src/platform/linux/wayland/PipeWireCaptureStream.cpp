#include "platform/linux/wayland/PipeWireCaptureStream.h"

#include <libyuv.h>
#include <spa/buffer/meta.h>
#include <spa/param/video/format-utils.h>
#include <spa/pod/builder.h>
#include <spa/utils/result.h>

#include <algorithm>
#include <chrono>

namespace kavro::platform {

namespace {

constexpr int maxDamageRegions = 16;
// While a buffer waits for a pooled one to come back, it is tried again this often.
constexpr double retryIntervalSeconds = 0.004;

void initializePipeWire() {
    static std::once_flag once;
    std::call_once(once, [] { pw_init(nullptr, nullptr); });
}

MediaTime presentationTimeNow() {
    const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
                        std::chrono::steady_clock::now().time_since_epoch())
                        .count();
    return {static_cast<int64_t>(ns), 1000000000};
}

int framesPerSecond(const CaptureStreamConfiguration& configuration) {
    const double interval = configuration.minimumFrameInterval.seconds();
    if (interval <= 0) return 60;
    return std::clamp(static_cast<int>(1.0 / interval + 0.5), 1, 240);
}

// The formats this stream takes, at most `fps` frames a second and any size.
const spa_pod* buildFormat(spa_pod_builder* builder, int fps) {
    const spa_rectangle defaultSize{1280, 720};
    const spa_rectangle smallest{1, 1};
    const spa_rectangle largest{16384, 16384};
    const spa_fraction anyRate{0, 1};
    const spa_fraction maxRate{static_cast<uint32_t>(fps), 1};
    return static_cast<const spa_pod*>(spa_pod_builder_add_object(
        builder, SPA_TYPE_OBJECT_Format, SPA_PARAM_EnumFormat, SPA_FORMAT_mediaType,
        SPA_POD_Id(SPA_MEDIA_TYPE_video), SPA_FORMAT_mediaSubtype, SPA_POD_Id(SPA_MEDIA_SUBTYPE_raw),
        SPA_FORMAT_VIDEO_format,
        SPA_POD_CHOICE_ENUM_Id(5, SPA_VIDEO_FORMAT_BGRx, SPA_VIDEO_FORMAT_BGRx, SPA_VIDEO_FORMAT_BGRA,
                               SPA_VIDEO_FORMAT_RGBx, SPA_VIDEO_FORMAT_RGBA),
        SPA_FORMAT_VIDEO_size, SPA_POD_CHOICE_RANGE_Rectangle(&defaultSize, &smallest, &largest),
        SPA_FORMAT_VIDEO_framerate, SPA_POD_Fraction(&anyRate), SPA_FORMAT_VIDEO_maxFramerate,
        SPA_POD_CHOICE_RANGE_Fraction(&maxRate, &anyRate, &maxRate)));
}

constexpr const char* reportTag = "VIDEO][CAPTURE][PIPEWIRE";

const char* formatName(uint32_t format) {
    switch (format) {
        case SPA_VIDEO_FORMAT_BGRx:
            return "BGRx";
        case SPA_VIDEO_FORMAT_BGRA:
            return "BGRA";
        case SPA_VIDEO_FORMAT_RGBx:
            return "RGBx";
        case SPA_VIDEO_FORMAT_RGBA:
            return "RGBA";
        default:
            return "other";
    }
}

bool isRGBOrder(uint32_t format) {
    return format == SPA_VIDEO_FORMAT_RGBx || format == SPA_VIDEO_FORMAT_RGBA;
}

bool hasImage(const pw_buffer* buffer) {
    const spa_buffer* b = buffer->buffer;
    if (b->n_datas < 1 || !b->datas[0].data || !b->datas[0].chunk) return false;
    const spa_chunk* chunk = b->datas[0].chunk;
    if (chunk->size == 0 || (chunk->flags & SPA_CHUNK_FLAG_CORRUPTED)) return false;
    const auto* header = static_cast<const spa_meta_header*>(
        spa_buffer_find_meta_data(b, SPA_META_Header, sizeof(spa_meta_header)));
    return !header || !(header->flags & SPA_META_HEADER_FLAG_CORRUPTED);
}

}  // namespace

PipeWireCaptureStream::PipeWireCaptureStream(uint32_t nodeID, CaptureStreamConfiguration configuration,
                                             std::shared_ptr<Executor> sampleQueue,
                                             ScreenCaptureBackend::SampleHandler sampleHandler,
                                             ScreenCaptureBackend::StopHandler stopHandler,
                                             std::shared_ptr<PlatformReporter> reporter)
    : nodeID_(nodeID),
      configuration_(configuration),
      sampleQueue_(std::move(sampleQueue)),
      sampleHandler_(std::move(sampleHandler)),
      stopHandler_(std::move(stopHandler)),
      reporter_(std::move(reporter)) {}

PipeWireCaptureStream::~PipeWireCaptureStream() {
    tearDown();
}

// Loop, connection and stream (not yet connected); false with the reason.
bool PipeWireCaptureStream::setUp(UniqueFd remote, std::string& error) {
    initializePipeWire();
    loop_ = pw_thread_loop_new("com.kavro.capture.pipewire", nullptr);
    if (!loop_) {
        error = "the PipeWire loop cannot be made";
        return false;
    }
    context_ = pw_context_new(pw_thread_loop_get_loop(loop_), nullptr, 0);
    if (!context_ || pw_thread_loop_start(loop_) < 0) {
        error = "the PipeWire context cannot be made";
        return false;
    }
    pw_thread_loop_lock(loop_);
    // The connection owns the descriptor from here on, also when it fails.
    core_ = remote ? pw_context_connect_fd(context_, remote.release(), nullptr, 0)
                   : pw_context_connect(context_, nullptr, 0);
    if (core_) {
        static const pw_core_events coreEvents = [] {
            pw_core_events events{};
            events.version = PW_VERSION_CORE_EVENTS;
            events.error = [](void* data, uint32_t id, int, int result, const char* message) {
                if (id == PW_ID_CORE) {
                    static_cast<PipeWireCaptureStream*>(data)->reportStop(
                        std::string("the PipeWire connection failed: ") +
                        (message ? message : spa_strerror(result)));
                }
            };
            return events;
        }();
        pw_core_add_listener(core_, &coreListener_, &coreEvents, this);
        stream_ = pw_stream_new(core_, "Kavro screen capture",
                                pw_properties_new(PW_KEY_MEDIA_TYPE, "Video", PW_KEY_MEDIA_CATEGORY,
                                                  "Capture", PW_KEY_MEDIA_ROLE, "Screen", nullptr));
    }
    if (stream_) {
        static const pw_stream_events streamEvents = [] {
            pw_stream_events events{};
            events.version = PW_VERSION_STREAM_EVENTS;
            events.state_changed = [](void* data, pw_stream_state, pw_stream_state state, const char* why) {
                static_cast<PipeWireCaptureStream*>(data)->stateChanged(state, why);
            };
            events.param_changed = [](void* data, uint32_t id, const spa_pod* param) {
                static_cast<PipeWireCaptureStream*>(data)->paramChanged(id, param);
            };
            events.process = [](void* data) { static_cast<PipeWireCaptureStream*>(data)->process(); };
            events.remove_buffer = [](void* data, pw_buffer* buffer) {
                auto* self = static_cast<PipeWireCaptureStream*>(data);
                if (self->held_ == buffer) self->held_ = nullptr;
            };
            return events;
        }();
        pw_stream_add_listener(stream_, &streamListener_, &streamEvents, this);
        retryTimer_ = pw_loop_add_timer(
            pw_thread_loop_get_loop(loop_),
            [](void* data, uint64_t) { static_cast<PipeWireCaptureStream*>(data)->retryHeld(); }, this);
    }
    pw_thread_loop_unlock(loop_);
    if (!stream_) {
        error = core_ ? "the PipeWire stream cannot be made" : "the PipeWire remote cannot be reached";
        return false;
    }
    return true;
}

std::optional<std::string> PipeWireCaptureStream::startCapture() {
    if (!stream_) return std::string("the capture stream was not set up");
    pw_thread_loop_lock(loop_);
    int result = 0;
    if (!connected_) {
        uint8_t storage[1024];
        spa_pod_builder builder = SPA_POD_BUILDER_INIT(storage, sizeof storage);
        const spa_pod* params[] = {buildFormat(&builder, framesPerSecond(configuration()))};
        result = pw_stream_connect(
            stream_, PW_DIRECTION_INPUT, nodeID_,
            static_cast<pw_stream_flags>(PW_STREAM_FLAG_AUTOCONNECT | PW_STREAM_FLAG_MAP_BUFFERS), params, 1);
        connected_ = result >= 0;
    }
    pw_thread_loop_unlock(loop_);
    if (result < 0) return std::string("the PipeWire stream cannot connect: ") + spa_strerror(result);
    return std::nullopt;
}

std::optional<std::string> PipeWireCaptureStream::stopCapture() {
    stopped_ = true;
    // The connection goes with the capture: a descriptor kept open holds the desktop's stream paused.
    tearDown();
    return std::nullopt;
}

std::optional<std::string> PipeWireCaptureStream::updateConfiguration(
    const CaptureStreamConfiguration& configuration) {
    if (configuration.width < 1 || configuration.height < 1) return std::string("invalid capture size");
    int oldFPS = 0;
    {
        std::lock_guard lock(mutex_);
        oldFPS = framesPerSecond(configuration_);
        configuration_ = configuration;
    }
    const int fps = framesPerSecond(configuration);
    if (fps == oldFPS || !loop_) return std::nullopt;
    pw_thread_loop_lock(loop_);
    int result = 0;
    if (stream_ && connected_) {
        uint8_t storage[1024];
        spa_pod_builder builder = SPA_POD_BUILDER_INIT(storage, sizeof storage);
        const spa_pod* params[] = {buildFormat(&builder, fps)};
        result = pw_stream_update_params(stream_, params, 1);
    }
    pw_thread_loop_unlock(loop_);
    if (result < 0) return std::string("the PipeWire stream's rate cannot change: ") + spa_strerror(result);
    return std::nullopt;
}

CaptureStreamConfiguration PipeWireCaptureStream::configuration() {
    std::lock_guard lock(mutex_);
    return configuration_;
}

void PipeWireCaptureStream::tearDown() {
    if (!loop_) return;
    pw_thread_loop_lock(loop_);
    // The stream goes with its buffers; one held back is not handed to a remote that may be gone.
    held_ = nullptr;
    if (retryTimer_) pw_loop_destroy_source(pw_thread_loop_get_loop(loop_), retryTimer_);
    retryTimer_ = nullptr;
    if (stream_) pw_stream_destroy(stream_);
    stream_ = nullptr;
    if (core_) pw_core_disconnect(core_);
    core_ = nullptr;
    pw_thread_loop_unlock(loop_);
    pw_thread_loop_stop(loop_);
    if (context_) pw_context_destroy(context_);
    context_ = nullptr;
    pw_thread_loop_destroy(loop_);
    loop_ = nullptr;
}

// Once; from any thread. The handler runs on the sample queue, never on the loop's thread.
void PipeWireCaptureStream::reportStop(const std::string& reason) {
    if (stopped_ || reported_.exchange(true)) return;
    report(reporter_, ReportLevel::warning, reportTag,
           "stream ended node=" + std::to_string(nodeID_) + " reason=" + reason);
    if (stopHandler_) sampleQueue_->post([handler = stopHandler_, reason] { handler(reason); });
}

// Loop thread from here on.
void PipeWireCaptureStream::stateChanged(pw_stream_state state, const char* why) {
    if (state == PW_STREAM_STATE_STREAMING) streamed_ = true;
    // Out of the streaming state the buffers are no longer the stream's to take back.
    if (state == PW_STREAM_STATE_ERROR || state == PW_STREAM_STATE_UNCONNECTED) held_ = nullptr;
    if (state == PW_STREAM_STATE_ERROR) {
        reportStop(std::string("the PipeWire stream failed: ") + (why ? why : "unknown error"));
    } else if (state == PW_STREAM_STATE_UNCONNECTED && streamed_) {
        reportStop("the desktop's screen share stream left");
    }
}

void PipeWireCaptureStream::paramChanged(uint32_t id, const spa_pod* param) {
    if (id != SPA_PARAM_Format || !param) return;
    spa_video_info_raw info{};
    if (spa_format_video_raw_parse(param, &info) < 0) {
        report(reporter_, ReportLevel::warning, reportTag,
               "format not understood node=" + std::to_string(nodeID_));
        return;
    }
    report(reporter_, ReportLevel::info, reportTag,
           "negotiated node=" + std::to_string(nodeID_) + " format=" + formatName(info.format) +
               " size=" + std::to_string(info.size.width) + "x" + std::to_string(info.size.height) +
               " max_fps=" + std::to_string(info.max_framerate.num) + "/" +
               std::to_string(std::max<uint32_t>(info.max_framerate.denom, 1)));
    if (sizeHandler_) sizeHandler_(static_cast<int>(info.size.width), static_cast<int>(info.size.height));
    if (width_ > 0 &&
        (static_cast<int>(info.size.width) != width_ || static_cast<int>(info.size.height) != height_)) {
        // The displays changed under the capture: it is rebuilt for the new size.
        reportStop("the shared monitor changed size to " + std::to_string(info.size.width) + "x" +
                   std::to_string(info.size.height));
        return;
    }
    width_ = static_cast<int>(info.size.width);
    height_ = static_cast<int>(info.size.height);
    format_ = info.format;
    uint8_t storage[1024];
    spa_pod_builder builder = SPA_POD_BUILDER_INIT(storage, sizeof storage);
    const spa_pod* params[3];
    params[0] = static_cast<const spa_pod*>(spa_pod_builder_add_object(
        &builder, SPA_TYPE_OBJECT_ParamBuffers, SPA_PARAM_Buffers, SPA_PARAM_BUFFERS_buffers,
        SPA_POD_CHOICE_RANGE_Int(4, 2, 16), SPA_PARAM_BUFFERS_dataType,
        SPA_POD_CHOICE_FLAGS_Int((1 << SPA_DATA_MemFd) | (1 << SPA_DATA_MemPtr))));
    params[1] = static_cast<const spa_pod*>(spa_pod_builder_add_object(
        &builder, SPA_TYPE_OBJECT_ParamMeta, SPA_PARAM_Meta, SPA_PARAM_META_type,
        SPA_POD_Id(SPA_META_VideoDamage), SPA_PARAM_META_size,
        SPA_POD_CHOICE_RANGE_Int(sizeof(spa_meta_region) * maxDamageRegions, sizeof(spa_meta_region),
                                 sizeof(spa_meta_region) * maxDamageRegions)));
    params[2] = static_cast<const spa_pod*>(spa_pod_builder_add_object(
        &builder, SPA_TYPE_OBJECT_ParamMeta, SPA_PARAM_Meta, SPA_PARAM_META_type, SPA_POD_Id(SPA_META_Header),
        SPA_PARAM_META_size, SPA_POD_Int(sizeof(spa_meta_header))));
    pw_stream_update_params(stream_, params, 3);
}

// Adds what a buffer says changed to what the next written frame must carry.
void PipeWireCaptureStream::noteDamage(spa_buffer* buffer) {
    if (!pendingDamage_) return;  // already everything
    auto* meta = static_cast<spa_meta*>(spa_buffer_find_meta(buffer, SPA_META_VideoDamage));
    std::vector<PixelRegion> regions;
    if (meta) {
        spa_meta_region* region = nullptr;
        spa_meta_for_each(region, meta) {
            if (!spa_meta_region_is_valid(region)) break;
            regions.push_back({region->region.position.x, region->region.position.y,
                               static_cast<int64_t>(region->region.size.width),
                               static_cast<int64_t>(region->region.size.height)});
        }
    }
    if (regions.empty()) {
        pendingDamage_.reset();
        return;
    }
    pendingDamage_->insert(pendingDamage_->end(), regions.begin(), regions.end());
    mergeRegions(*pendingDamage_, ScreenFrameWriter::maxRegions);
}

void PipeWireCaptureStream::process() {
    // Only the newest buffer is worth converting; the older ones' changes go with it.
    pw_buffer* newest = nullptr;
    while (pw_buffer* next = pw_stream_dequeue_buffer(stream_)) {
        if (!hasImage(next)) {
            pw_stream_queue_buffer(stream_, next);
            continue;
        }
        if (newest) pw_stream_queue_buffer(stream_, newest);
        newest = next;
        // The picture's time is its arrival: a wait for a pooled buffer does not make it newer.
        heldArrival_ = presentationTimeNow();
        noteDamage(next->buffer);
    }
    if (!newest) return;
    if (held_) pw_stream_queue_buffer(stream_, held_);
    held_ = newest;
    retryHeld();
}

void PipeWireCaptureStream::retryHeld() {
    if (!held_ || stopped_) return;
    const auto configuration = this->configuration();
    writer_.configure(configuration.pixelFormat == pixelFormatBGRA ? PixelFormat::bgra : PixelFormat::nv12,
                      static_cast<int>(configuration.width), static_cast<int>(configuration.height),
                      static_cast<size_t>(std::max<int64_t>(configuration.queueDepth, 1)));
    if (writer_.isPoolExhausted()) {
        timespec next{0, static_cast<long>(retryIntervalSeconds * 1e9)};
        pw_loop_update_timer(pw_thread_loop_get_loop(loop_), retryTimer_, &next, nullptr, false);
        return;
    }
    const spa_data& data = held_->buffer->datas[0];
    const auto* image = static_cast<const uint8_t*>(data.data) + data.chunk->offset;
    auto pitch = static_cast<size_t>(data.chunk->stride > 0 ? data.chunk->stride : width_ * 4);
    const size_t needed = pitch * static_cast<size_t>(std::max(height_ - 1, 0)) + 4u * width_;
    std::optional<ScreenFrameWriter::Frame> frame;
    if (width_ > 0 && height_ > 0 && data.chunk->offset + needed <= data.maxsize) {
        if (isRGBOrder(format_)) {
            // The conversions read B, G, R: the rare red-first layout is turned around once.
            swapped_.resize(static_cast<size_t>(width_) * 4 * static_cast<size_t>(height_));
            libyuv::ABGRToARGB(image, static_cast<int>(pitch), swapped_.data(), width_ * 4, width_, height_);
            image = swapped_.data();
            pitch = static_cast<size_t>(width_) * 4;
        }
        frame = writer_.write(image, pitch, width_, height_, pendingDamage_);
    }
    pw_stream_queue_buffer(stream_, held_);
    held_ = nullptr;
    if (!frame) return;
    pendingDamage_ = std::vector<PixelRegion>();
    sampleQueue_->post(
        [handler = sampleHandler_,
         sample = CaptureSample{captureFrameStatusComplete, std::move(frame->buffer), heldArrival_,
                                std::string("IEC_sRGB"), std::string("ITU_R_709_2"),
                                std::move(frame->changedRegions)}] { handler(sample); });
}

}  // namespace kavro::platform
