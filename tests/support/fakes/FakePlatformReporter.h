// A platform reporter that keeps what the adapters told it, rate-limited
// reports too (each one, without a limit), for a test to read; any thread.
#pragma once

#include <algorithm>
#include <mutex>
#include <string>
#include <vector>

#include "platform/PlatformReporter.h"

namespace kavro::test {

class FakePlatformReporter final : public platform::PlatformReporter {
  public:
    struct Report {
        platform::ReportLevel level;
        std::string tag;
        std::string message;
    };

    void report(platform::ReportLevel level, const std::string& tag, const std::string& message) override {
        std::lock_guard lock(mutex_);
        reports_.push_back({level, tag, message});
    }
    void reportRateLimited(platform::ReportLevel level, const std::string& tag, const std::string& message,
                           double, const std::string&) override {
        report(level, tag, message);
    }

    std::vector<Report> reports() {
        std::lock_guard lock(mutex_);
        return reports_;
    }
    // The messages in the order told, each with its level's first letter in front ("W desktop …").
    std::vector<std::string> lines() {
        std::vector<std::string> lines;
        for (const auto& report : reports()) {
            const char* level = report.level == platform::ReportLevel::info      ? "I "
                                : report.level == platform::ReportLevel::warning ? "W "
                                                                                 : "E ";
            lines.push_back(level + report.message);
        }
        return lines;
    }
    // The index of the first line at or after `from` that contains `part`; -1 when none does.
    int find(const std::string& part, int from = 0) {
        const auto all = lines();
        for (int i = std::max(from, 0); i < static_cast<int>(all.size()); ++i) {
            if (all[i].find(part) != std::string::npos) return i;
        }
        return -1;
    }

  private:
    std::mutex mutex_;
    std::vector<Report> reports_;
};

}  // namespace kavro::test
