#include "runtime/DiagnosticMode.h"

#include <sys/stat.h>

#include <atomic>
#include <cstdlib>
#include <regex>

#include "base/Text.h"
#include "runtime/Logger.h"

namespace kavro {

namespace {

enum : int { unknownMode = 0, offMode = 1, onMode = 2 };
std::atomic<int> cachedMode{unknownMode};

struct DropRule {
    std::string_view tag;
    bool tagIsPrefix;
    // Any of these message prefixes (none: every message) ...
    std::initializer_list<std::string_view> messagePrefixes;
    // ... or any of these fragments anywhere in the message.
    std::initializer_list<std::string_view> messageFragments;
};

const DropRule dropRules[] = {
    {"VIDEO][TRACE", true, {}, {}},
    {"VIDEO][SEND][LATENCY", false, {}, {}},
    {"VIDEO][CAPTURE][SOURCE_DIRECT", false, {}, {}},
    {"VIDEO][CAPTURE][CADENCE", false, {}, {}},
    {"AUDIO][SEND", false, {}, {}},
    {"AUDIO][RECV", false, {}, {}},
    {"STARTUP][SUPERVISOR", false, {}, {}},
    {"STARTUP][LOGIN_GRAPHICS][PROBE", false, {}, {}},
    {"DISCOVERY", false, {"heartbeat "}, {}},
    {"INPUT][INJECT", false, {"mouse move "}, {"duplicate suppressed"}},
    {"DRAG][EVENT_TAP", false, {}, {}},
    {"DRAG][SOURCE_MON",
     false,
     {"left-down armed", "left-up ", "gesture cleanup", "skip stale ended gesture"},
     {}},
    {"CONTROL", false, {"accepted source=", "received verb=ROVU_VIDEO_VISIBILITY"}, {}},
    {"CONTROL][VISIBILITY][RX_ACK", false, {}, {}},
    {"CONTROL][DESKTOP_STATE][TX", false, {"begin ", "complete "}, {}},
    {"CONTROL][REMOTE_HEALTH][TX", false, {}, {}},
    {"STARTUP][LOGINWINDOW", false, {"heartbeat "}, {}},
    {"DIAG", false, {"report "}, {}},
};

bool ruleDrops(const DropRule& rule, std::string_view tag, std::string_view message) {
    bool tagMatches = rule.tagIsPrefix ? startsWith(tag, rule.tag) : tag == rule.tag;
    if (!tagMatches) return false;
    if (rule.messagePrefixes.size() == 0 && rule.messageFragments.size() == 0) return true;
    for (auto prefix : rule.messagePrefixes) {
        if (startsWith(message, prefix)) return true;
    }
    for (auto fragment : rule.messageFragments) {
        if (contains(message, fragment)) return true;
    }
    return false;
}

}  // namespace

bool isDiagnosticModeEnabled() {
    int mode = cachedMode.load(std::memory_order_relaxed);
    if (mode != unknownMode) return mode == onMode;
    const char* value = std::getenv(diagnosticModeEnvironmentVariable);
    bool on = value && std::string_view(value) == "1";
    if (!on) {
        struct stat st {};
        std::string marker = currentLogDirectory() + "/" + diagnosticMarkerFileName;
        on = ::stat(marker.c_str(), &st) == 0;
    }
    cachedMode.store(on ? onMode : offMode, std::memory_order_relaxed);
    return on;
}

void resetDiagnosticModeCache() {
    cachedMode.store(unknownMode, std::memory_order_relaxed);
}

bool isRoutineLogLine(std::string_view tag, std::string_view message) {
    for (const auto& rule : dropRules) {
        if (ruleDrops(rule, tag, message)) return false;
    }
    return true;
}

std::string truncatedLogText(std::string_view data, size_t limit) {
    std::string_view head = data.substr(0, std::min(limit, data.size()));
    std::string decoded = sanitizedUTF8(head);
    std::string escaped;
    escaped.reserve(decoded.size());
    for (char c : decoded) {
        if (c == '\r') {
            escaped += "\\r";
        } else if (c == '\n') {
            escaped += "\\n";
        } else if (c == '\0') {
            escaped += "\\0";
        } else {
            escaped += c;
        }
    }
    static const std::regex capability("cap_mf444=([01])");
    std::string out = std::regex_replace(escaped, capability, "cap_quality=$1");
    if (data.size() > limit) out += "...(truncated,total=" + std::to_string(data.size()) + ")";
    return out;
}

std::string hexPreview(std::string_view data, size_t limit) {
    static const char digits[] = "0123456789ABCDEF";
    std::string out;
    size_t count = std::min(limit, data.size());
    for (size_t i = 0; i < count; ++i) {
        if (i) out += ' ';
        auto byte = static_cast<unsigned char>(data[i]);
        out += digits[byte >> 4];
        out += digits[byte & 0xF];
    }
    if (data.size() > limit) out += " ...(total=" + std::to_string(data.size()) + ")";
    return out;
}

}  // namespace kavro
