#include "services/loginwindow/LoginWindowGraphicsOwner.h"

#include <cmath>

#include "runtime/Logger.h"
#include "services/RoleSupport.h"

namespace kavro {

namespace {

constexpr const char* ownerTag = "STARTUP][LOGIN_GRAPHICS][OWNER";
constexpr const char* probeBackend = "X11RootImage/LoginWindowGraphicsProbe";

}  // namespace

std::string imageSampleText(const uint8_t* bytes, size_t length) {
    if (length == 0) return "empty";
    size_t nonZero = 0;
    uint64_t sum = 0;
    uint8_t exclusive = 0;
    for (size_t i = 0; i < 64; ++i) {
        const size_t offset = std::min((length - 1) * i / 63, length - 1);
        const uint8_t sample = bytes[offset];
        if (sample != 0) ++nonZero;
        sum += sample;
        exclusive ^= sample;
    }
    return "nz=" + std::to_string(nonZero) + "/64,sum=" + std::to_string(sum) +
           ",xor=" + std::to_string(exclusive) + ",bytes=" + std::to_string(length);
}

bool isGraphicsProbePoint(WallTime now) {
    const double seconds = std::chrono::duration<double>(now.time_since_epoch()).count();
    return static_cast<int64_t>(std::floor(seconds * 2.0)) % 4 == 0;
}

void LoginWindowGraphicsOwner::start() {
    probeLoginWindowGraphics("startup");
    evaluateGraphicsOwnership("startup");
    if (exited_) return;
    startTicking(tickSeconds);
}

void LoginWindowGraphicsOwner::tick(const std::string& reason) {
    if (exited_) return;
    checkOwnerStop();
    if (exited_) return;
    evaluateGraphicsOwnership(reason);
    if (exited_) return;
    if (isGraphicsProbePoint(dependencies_.executor->clock().now())) probeLoginWindowGraphics(reason);
}

void LoginWindowGraphicsOwner::probeLoginWindowGraphics(const std::string& reason) {
    const int serial = ++probeSerial_;
    const GraphicsEnvironment environment = dependencies_.graphicsEnvironment();
    const std::optional<size_t> windows = dependencies_.windowCount();
    std::string image = "image=nil";
    if (PixelBufferRef buffer = dependencies_.windowImage()) {
        dependencies_.cacheImage(buffer, probeBackend);
        const size_t length = buffer->pitch(0) * static_cast<size_t>(buffer->height());
        image = "image=ready size=" + std::to_string(buffer->width()) + "x" +
                std::to_string(buffer->height()) + " bpr=" + std::to_string(buffer->pitch(0)) +
                " bpp=32 sample=" + imageSampleText(buffer->data(0), length);
    }
    logInfo("STARTUP][LOGIN_GRAPHICS][PROBE",
            "serial=" + std::to_string(serial) + " reason=" + reason + " " +
                dependencies_.consoleSessionText() + " tcc_screen_preflight=" +
                flagText(dependencies_.screenCapturePreflight()) + " " + displaySummary(environment) +
                " window_count=" + (windows ? std::to_string(*windows) : std::string("-")) + " " + image);
    if (contentQueryInFlight_) return;
    contentQueryInFlight_ = true;
    std::weak_ptr<LoginWindowGraphicsOwner> weak = weak_from_this();
    auto executor = dependencies_.executor;
    dependencies_.queryCaptureContent([weak, executor, serial](const CaptureContentProbe& content) {
        executor->post([weak, serial, content] {
            auto owner = weak.lock();
            if (!owner) return;
            owner->contentQueryInFlight_ = false;
            if (content.ok) {
                logInfo("STARTUP][LOGIN_GRAPHICS][CAPTURE",
                        "serial=" + std::to_string(serial) + " displays=" + std::to_string(content.displays) +
                            " windows=" + std::to_string(content.windows) +
                            " apps=" + std::to_string(content.applications) + " error=-");
            } else {
                logMessage("WARN", "STARTUP][LOGIN_GRAPHICS][CAPTURE",
                           "serial=" + std::to_string(serial) + " displays=0 windows=0 apps=0 error=" +
                               (content.error.empty() ? std::string("unknown") : content.error));
            }
        });
    });
}

void LoginWindowGraphicsOwner::evaluateGraphicsOwnership(const std::string& reason) {
    if (elected_) return;
    const GraphicsEnvironment environment = dependencies_.graphicsEnvironment();
    if (!isGraphicsCapable(environment)) {
        if (reason == "startup" || probeSerial_ % 8 == 0) {
            logMessage("WARN", "STARTUP][LOGIN_GRAPHICS][OWNER_ELECTION",
                       "reason=" + reason + " capable=0 cg_main=" + std::to_string(environment.mainID) +
                           " ns_count=" + std::to_string(environment.screenCount) +
                           " action=standby-wait-graphics");
        }
        return;
    }
    if (!dependencies_.elect(graphicsOwnerElectionRole, environment)) return;
    elected_ = true;
    logMessage("WARN", ownerTag,
               "action=start-kvm-owner reason=graphics-capable-election "
               "capture_context=loginwindow-graphics-session");
    ownerController_ = dependencies_.startController(configuration_);
    if (ownerController_ && ownerController_->hasExited()) exit();
}

void LoginWindowGraphicsOwner::checkOwnerStop() {
    if (dependencies_.uiHandoffRequest(configuration_)) {
        logInfo(ownerTag, "desktop-ui-ownership-ready action=stop-loginwindow-graphics-owner");
        ownerController_.reset();
        exit();
        return;
    }
    if (!terminationSignal_) return;
    if (dependencies_.keepAliveMarkerExists()) {
        if (now() - lastDeferralLog_ >= deferralLogSeconds) {
            lastDeferralLog_ = now();
            const double age = now() - firstDeferral_.value_or(now());
            logInfo(ownerTag, "termination deferred signal=" + std::to_string(*terminationSignal_) +
                                  " age_ms=" + millisecondsText(age) + " waiting=desktop-ui-ownership-ready");
        }
        return;
    }
    logMessage(
        "WARN", ownerTag,
        "termination signal=" + std::to_string(*terminationSignal_) + " startup-disabled=1 action=exit");
    exit();
}

void LoginWindowGraphicsOwner::handleTerminationSignal(int signal) {
    terminationSignal_ = signal;
    if (!firstDeferral_) firstDeferral_ = now();
    logMessage("WARN", ownerTag,
               "termination signal=" + std::to_string(signal) + " action=defer-until-ui-ownership-ready");
    if (ownerController_) ownerController_->handleTerminationSignal(signal);
}

}  // namespace kavro
