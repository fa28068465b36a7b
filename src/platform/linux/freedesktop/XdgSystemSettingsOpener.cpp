#include "platform/linux/freedesktop/XdgSystemSettingsOpener.h"

#include "base/ProcessRunner.h"

namespace kavro::platform {

namespace {
constexpr double openTimeoutSeconds = 10.0;
}

bool XdgSystemSettingsOpener::openURL(const std::string& url) {
    ProcessOptions options;
    options.timeoutSeconds = openTimeoutSeconds;
    // openSystemSettings passes only texts that begin with a URL scheme, never an option.
    return runProcess({program_, url}, options).succeeded();
}

}  // namespace kavro::platform
