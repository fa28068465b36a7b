#include "video_send/DisplayHDRGuard.h"

#include <memory>

#include "base/Executor.h"
#include "base/Text.h"
#include "runtime/Logger.h"

namespace kavro {

namespace {

constexpr const char* guardTag = "DISPLAY][HDR_GUARD";
constexpr int verifyRuns = 12;
constexpr double verifyPauseSeconds = 0.25;

const char* const switchScriptBody = R"(tell application "System Settings"
    activate
    try
        reveal anchor "displaysDisplayTab" of pane id "com.apple.Displays-Settings.extension"
    end try
end tell
delay 0.8
tell application "System Events"
    tell process "System Settings"
        set frontmost to true
        set foundCount to 0
        set enabledCount to 0
        set clickedCount to 0
        if (count of windows) is 0 then
            return "found=0;enabled=0;clicked=0;reason=no-window"
        end if
        repeat with uiElement in (entire contents of window 1)
            try
                set elementRole to (role of uiElement) as text
                if elementRole is "AXCheckBox" or elementRole is "AXSwitch" then
                    set elementTitle to ""
                    set elementDescription to ""
                    set elementIdentifier to ""
                    try
                        set elementTitle to (title of uiElement) as text
                    end try
                    try
                        set elementDescription to (description of uiElement) as text
                    end try
                    try
                        set elementIdentifier to (value of attribute "AXIdentifier" of uiElement) as text
                    end try
                    set labelText to elementTitle & " " & elementDescription & " " & elementIdentifier
                    if labelText contains "HDR" or labelText contains "High Dynamic Range" or labelText contains "高动态范围" or labelText contains "高動態範圍" or labelText contains "ハイダイナミックレンジ" then
                        set foundCount to foundCount + 1
                        set switchValue to value of uiElement
                        if switchValue is 1 or switchValue is true or switchValue is "1" then
                            set enabledCount to enabledCount + 1
                            if shouldClick then
                                click uiElement
                                set clickedCount to clickedCount + 1
                            end if
                        end if
                    end if
                end if
            end try
        end repeat
        return "found=" & foundCount & ";enabled=" & enabledCount & ";clicked=" & clickedCount
    end tell
end tell)";

std::string loggableOutput(std::string output) {
    for (char& c : output) {
        if (c == ' ') c = '_';
        if (c == '\n') c = '|';
    }
    return output;
}

// One guard run from the first probe to its result.
class GuardRun : public std::enable_shared_from_this<GuardRun> {
  public:
    GuardRun(std::shared_ptr<platform::DisplayHDRServices> hdr, uint32_t displayID,
             std::function<void(HDRGuardResult)> completion)
        : hdr_(std::move(hdr)), displayID_(displayID), completion_(std::move(completion)) {}

    void begin() {
        firstProbe_ = probeDisplayHDR(*hdr_, displayID_);
        logInfo(guardTag, "check " + firstProbe_.description());
        if (!firstProbe_.usesITUR2100 && !(firstProbe_.currentEDR > 1.01)) {
            return finish({true, "SDR display; " + firstProbe_.description()});
        }
        runHDRSwitchScript(*hdr_, true, [self = shared_from_this()](HDRSwitchScriptResult result) {
            self->afterFirstRun(std::move(result));
        });
    }

  private:
    void afterFirstRun(HDRSwitchScriptResult first) {
        first_ = std::move(first);
        logInfo(guardTag, "probe exit=" + std::to_string(first_.exitStatus) + " found=" +
                              std::to_string(first_.found) + " enabled=" + std::to_string(first_.enabled) +
                              " clicked=" + std::to_string(first_.clicked) +
                              " output=" + loggableOutput(first_.output));
        if (first_.found >= 1 && first_.enabled == 0) {
            hideSystemSettings(*hdr_);
            const auto probe = probeDisplayHDR(*hdr_, displayID_);
            // A switch that reads off while the display still uses a BT.2100 transfer
            // is not believed: calling that ready would restart capture into HDR again and again.
            if (!probe.usesITUR2100) return finish({true, "HDR switch already off; " + probe.description()});
            return giveUp();
        }
        if (first_.clicked > 0) return verifyLater();
        giveUp();
    }

    void verifyLater() {
        mainExecutor().postAfter(verifyPauseSeconds, [self = shared_from_this()] {
            runHDRSwitchScript(*self->hdr_, false, [self](HDRSwitchScriptResult result) {
                self->afterVerify(std::move(result));
            });
        });
    }

    void afterVerify(HDRSwitchScriptResult run) {
        ++verifications_;
        if (run.found >= 1 && run.enabled == 0) {
            const auto probe = probeDisplayHDR(*hdr_, displayID_);
            hideSystemSettings(*hdr_);
            logMessage("WARN", guardTag,
                       "action=disabled-success found=" + std::to_string(run.found) + " enabled=0 " +
                           probe.description());
            return finish({true, "HDR disabled automatically; " + probe.description()});
        }
        if (verifications_ < verifyRuns) return verifyLater();
        giveUp();
    }

    void giveUp() {
        if (first_.found > 0 || firstProbe_.usesITUR2100) {
            openDisplaysSettings(*hdr_);
            const auto probe = probeDisplayHDR(*hdr_, displayID_);
            logMessage("ERROR", guardTag,
                       "action=blocked-hdr-still-enabled " + probe.description() +
                           " probe=" + loggableOutput(first_.output));
            return finish({false, hdrBlockedMessage});
        }
        hideSystemSettings(*hdr_);
        logInfo(guardTag, "action=no-hdr-switch capture_dynamic_range=SDR " + firstProbe_.description());
        finish({true, "No enabled HDR switch detected; capture forced to SDR."});
    }

    void finish(HDRGuardResult result) {
        if (completion_) completion_(std::move(result));
    }

    const std::shared_ptr<platform::DisplayHDRServices> hdr_;
    const uint32_t displayID_;
    const std::function<void(HDRGuardResult)> completion_;
    DisplayHDRProbe firstProbe_;
    HDRSwitchScriptResult first_;
    int verifications_ = 0;
};

}  // namespace

DisplayHDRProbe probeDisplayHDR(platform::DisplayHDRServices& hdr, uint32_t displayID) {
    return hdr.probe(displayID);
}

std::string hdrSwitchScript(bool shouldClick) {
    return std::string("set shouldClick to ") + (shouldClick ? "true" : "false") + "\n" + switchScriptBody;
}

void runHDRSwitchScript(platform::DisplayHDRServices& hdr, bool shouldClick,
                        std::function<void(HDRSwitchScriptResult)> completion) {
    hdr.runScript(hdrSwitchScript(shouldClick),
                  [completion = std::move(completion)](int32_t status, std::string output) {
                      HDRSwitchScriptResult result;
                      result.exitStatus = status;
                      result.found = scriptIntegerValue("found", output);
                      result.enabled = scriptIntegerValue("enabled", output);
                      result.clicked = scriptIntegerValue("clicked", output);
                      result.output = std::move(output);
                      // The runner answers from its own thread; the guard goes on on the main thread.
                      mainExecutor().post([completion, result = std::move(result)] { completion(result); });
                  });
}

int64_t scriptIntegerValue(const std::string& key, const std::string& output) {
    for (const auto& piece : split(output, ';')) {
        if (piece.empty()) continue;
        const auto equals = piece.find('=');
        std::vector<std::string> parts;
        if (equals == std::string::npos) {
            parts.push_back(piece);
        } else {
            if (equals > 0) parts.push_back(piece.substr(0, equals));
            if (equals + 1 < piece.size()) parts.push_back(piece.substr(equals + 1));
        }
        if (parts.size() != 2 || parts[0] != key) continue;
        return parseInt64(parts[1]).value_or(0);
    }
    return 0;
}

void hideSystemSettings(platform::DisplayHDRServices& hdr) {
    hdr.launchScript("tell application \"System Settings\" to hide");
}

void openDisplaysSettings(platform::DisplayHDRServices& hdr) {
    hdr.openDisplaysSettings();
}

void ensureSDRDisplay(std::shared_ptr<platform::DisplayHDRServices> hdr, uint32_t displayID,
                      std::function<void(HDRGuardResult)> completion) {
    std::make_shared<GuardRun>(std::move(hdr), displayID, std::move(completion))->begin();
}

bool isHDRTransferFunction(const std::optional<std::string>& transferFunction) {
    if (!transferFunction) return false;
    std::string upper = *transferFunction;
    for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return contains(upper, "2084") || contains(upper, "PQ") || contains(upper, "HLG") ||
           contains(upper, "2100");
}

}  // namespace kavro
