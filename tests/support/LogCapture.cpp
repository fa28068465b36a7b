#include "support/LogCapture.h"

#include <fstream>

#include "runtime/DiagnosticMode.h"
#include "runtime/Logger.h"

namespace kavro::test {

LogCapture::LogCapture(bool diagnosticMode) {
    logging::resetForTesting();
    if (diagnosticMode) std::ofstream(directory_.file(diagnosticMarkerFileName)) << "";
    unsetenv(diagnosticModeEnvironmentVariable);
    configureLogDestinations(directory_.file("kavro-mac.log"), directory_.file("fallback/kavro-mac.log"));
    logging::setStandardOutputEnabled(false);
    logging::setLineObserver([this](const std::string& line) {
        // Drop the time stamp: "<time> [LEVEL] ..." -> "[LEVEL] ..."
        std::string text = line;
        if (!text.empty() && text.back() == '\n') text.pop_back();
        size_t space = text.find(' ');
        if (space != std::string::npos) text = text.substr(space + 1);
        std::lock_guard lock(mutex_);
        lines_.push_back(text);
    });
}

LogCapture::~LogCapture() {
    flushLogQueue();
    logging::setLineObserver(nullptr);
    logging::resetForTesting();
}

std::vector<std::string> LogCapture::lines() {
    flushLogQueue();
    std::lock_guard lock(mutex_);
    return lines_;
}

std::vector<std::string> LogCapture::messages(const std::string& tag, const std::string& level) {
    std::vector<std::string> out;
    for (const auto& line : lines()) {
        // "[LEVEL] [TAG] [bg] message"
        size_t levelEnd = line.find("] [");
        if (levelEnd == std::string::npos) continue;
        std::string lineLevel = line.substr(1, levelEnd - 1);
        size_t tagStart = levelEnd + 3;
        size_t markerStart = line.find("] [bg] ", tagStart);
        size_t markerLength = 7;
        if (markerStart == std::string::npos) {
            markerStart = line.find("] [main] ", tagStart);
            markerLength = 9;
        }
        if (markerStart == std::string::npos) continue;
        std::string lineTag = line.substr(tagStart, markerStart - tagStart);
        if (lineTag != tag || (!level.empty() && lineLevel != level)) continue;
        out.push_back(line.substr(markerStart + markerLength));
    }
    return out;
}

bool LogCapture::contains(const std::string& fragment) {
    for (const auto& line : lines()) {
        if (line.find(fragment) != std::string::npos) return true;
    }
    return false;
}

size_t LogCapture::count(const std::string& fragment) {
    size_t n = 0;
    for (const auto& line : lines()) n += line.find(fragment) != std::string::npos;
    return n;
}

void LogCapture::clear() {
    flushLogQueue();
    std::lock_guard lock(mutex_);
    lines_.clear();
}

}  // namespace kavro::test
