// What the display HDR guard needs of the system: the HDR state of a display,
// a runner for the display-settings script, and opening the display settings.
// The Linux desktop is SDR: the probe reports no extended range and no BT.2100
// transfer; there is no script host, so the runner reports status -1 with the
// reason, and opening the settings does nothing. Any thread.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

namespace kavro::platform {

struct DisplayHDRProbe {
    uint32_t displayID = 0;
    double currentEDR = 1.0;
    double potentialEDR = 1.0;
    bool usesITUR2100 = false;
    std::string colorSpaceName = "unavailable";  // spaces replaced by "_"

    // "display=<id> edr_active=<0|1> current_edr=<x.xxx> potential_edr=<x.xxx> itur2100=<0|1>
    // colorspace=<name>"
    std::string description() const;
    bool operator==(const DisplayHDRProbe&) const = default;
};

class DisplayHDRServices {
  public:
    using ScriptCompletion = std::function<void(int32_t exitStatus, std::string output)>;

    virtual ~DisplayHDRServices() = default;
    // The display's state; an unknown display reads as the main one, no display as "unavailable".
    virtual DisplayHDRProbe probe(uint32_t displayID) = 0;
    // Runs the script off the calling thread; the completion gets the exit status
    // and the trimmed output (status -1 and the reason when it cannot start).
    virtual void runScript(const std::string& script, ScriptCompletion completion) = 0;
    // Starts the script and forgets it.
    virtual void launchScript(const std::string& script) = 0;
    virtual void openDisplaysSettings() = 0;
};

}  // namespace kavro::platform
