#include "runtime/LoggingPlatformReporter.h"

#include "runtime/Logger.h"

namespace kavro {

namespace {

const char* levelText(platform::ReportLevel level) {
    switch (level) {
        case platform::ReportLevel::info:
            return "INFO";
        case platform::ReportLevel::warning:
            return "WARN";
        case platform::ReportLevel::error:
            return "ERROR";
    }
    return "INFO";
}

class LoggingPlatformReporter final : public platform::PlatformReporter {
  public:
    void report(platform::ReportLevel level, const std::string& tag, const std::string& message) override {
        logMessage(levelText(level), tag, message);
    }
    void reportRateLimited(platform::ReportLevel level, const std::string& tag, const std::string& message,
                           double intervalSeconds, const std::string& key) override {
        logRateLimited(levelText(level), tag, message, intervalSeconds, key);
    }
};

}  // namespace

std::shared_ptr<platform::PlatformReporter> makeLoggingPlatformReporter() {
    return std::make_shared<LoggingPlatformReporter>();
}

}  // namespace kavro
