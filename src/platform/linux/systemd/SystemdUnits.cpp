#include "platform/linux/systemd/SystemdUnits.h"

#include <cstdio>

#include "base/Text.h"

namespace kavro::platform {

namespace {

// Repeated failures within this window stop the restarts until the next boot or login.
constexpr int startLimitIntervalSeconds = 60;
constexpr int startLimitBurst = 5;

std::string installTarget(const ServiceJob& job) {
    if (!job.socket.empty()) return "sockets.target";
    return job.scope == ServiceJobScope::system ? "multi-user.target" : "default.target";
}

std::string octal(uint32_t mode) {
    char text[8];
    std::snprintf(text, sizeof text, "%04o", mode & 07777u);
    return text;
}

// A path in a key whose value is one path: specifiers escaped.
std::string unitPath(const std::string& path) {
    std::string out;
    for (char c : path) {
        out += c;
        if (c == '%') out += '%';
    }
    return out;
}

std::string header(const ServiceJob& job) {
    return "# Kavro background job " + job.label + ", written by kavro; kavro rewrites or removes it.\n";
}

std::string serviceUnit(const ServiceJob& job, const std::string& executable) {
    std::string text = header(job) + "[Unit]\nDescription=" + job.description + "\n";
    if (!job.socket.empty()) {
        text += "Requires=" + job.label + ".socket\nAfter=" + job.label + ".socket\n";
    }
    if (job.keepAlive == ServiceJobKeepAlive::whileMarkerExists) {
        text += "ConditionPathExists=" + unitPath(job.keepAliveMarker) + "\n";
    }
    // The session the job serves; systemd ignores X- keys, the job's own checks read it.
    if (!job.sessionType.empty()) text += std::string(sessionTypeUnitKey) + "=" + job.sessionType + "\n";
    if (job.marksInstaller) text += std::string(installerManagedUnitKey) + "=no\n";
    if (job.keepAlive != ServiceJobKeepAlive::never) {
        text += "StartLimitIntervalSec=" + std::to_string(startLimitIntervalSeconds) +
                "\nStartLimitBurst=" + std::to_string(startLimitBurst) + "\n";
    }
    text += "\n[Service]\nExecStart=" + systemdExecArgument(executable);
    for (const auto& argument : job.arguments) text += " " + systemdExecArgument(argument);
    text += "\n";
    switch (job.keepAlive) {
        case ServiceJobKeepAlive::never:
            break;
        case ServiceJobKeepAlive::afterFailure:
            text += "Restart=on-failure\n";
            break;
        case ServiceJobKeepAlive::whileMarkerExists:
            text += "Restart=always\n";
            break;
    }
    if (job.keepAlive != ServiceJobKeepAlive::never && job.throttleSeconds > 0) {
        text += "RestartSec=" + std::to_string(job.throttleSeconds) + "\n";
    }
    // Only the job's own process ends with it; what it opened lives on.
    if (job.keepsStartedProcesses) text += "KillMode=process\n";
    if (job.socket.empty()) text += "\n[Install]\nWantedBy=" + installTarget(job) + "\n";
    return text;
}

std::string socketUnit(const ServiceJob& job) {
    const uint32_t directoryMode = (job.socketMode & 0066u) ? 0755u : 0700u;
    return header(job) + "[Unit]\nDescription=" + job.description + " socket\n\n[Socket]\nListenStream=%t/" +
           unitPath(job.socket) + "\nSocketMode=" + octal(job.socketMode) +
           "\nDirectoryMode=" + octal(directoryMode) + "\n\n[Install]\nWantedBy=" + installTarget(job) + "\n";
}

std::string pathUnit(const ServiceJob& job) {
    return header(job) + "[Unit]\nDescription=" + job.description +
           " (start-up marker)\n\n[Path]\nPathExists=" + unitPath(job.keepAliveMarker) +
           "\nUnit=" + job.label + ".service\n\n[Install]\nWantedBy=" + installTarget(job) + "\n";
}

}  // namespace

std::string systemdExecArgument(const std::string& argument) {
    bool plain = !argument.empty();
    for (char c : argument) {
        const bool safe = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                          c == '/' || c == '.' || c == '_' || c == '-' || c == '+' || c == ':' || c == '=' ||
                          c == ',' || c == '@';
        if (!safe) plain = false;
    }
    // A leading "@", "+", ":" or "-" would be read as a prefix of the command (only
    // the program's place has prefixes; later words may start with "-").
    if (plain && argument[0] != '@' && argument[0] != '+' && argument[0] != ':' &&
        (argument[0] != '-' || argument.size() > 1)) {
        return argument;
    }
    std::string out = "\"";
    for (char c : argument) {
        if (c == '\\' || c == '"') out += '\\';
        if (c == '%') out += '%';
        if (c == '$') out += '$';
        if (c == '\n') {
            out += "\\n";
            continue;
        }
        out += c;
    }
    return out + "\"";
}

std::vector<std::string> systemdUnitNames(const ServiceJob& job) {
    std::vector<std::string> names;
    if (!job.socket.empty()) names.push_back(job.label + ".socket");
    if (job.keepAlive == ServiceJobKeepAlive::whileMarkerExists) names.push_back(job.label + ".path");
    names.push_back(job.label + ".service");
    return names;
}

std::vector<std::string> systemdInstalledUnitNames(const ServiceJob& job) {
    std::vector<std::string> names;
    if (!job.socket.empty()) return {job.label + ".socket"};
    if (job.keepAlive == ServiceJobKeepAlive::whileMarkerExists) names.push_back(job.label + ".path");
    names.push_back(job.label + ".service");
    return names;
}

std::vector<SystemdUnitFile> systemdUnitFiles(const ServiceJob& job, const std::string& executable) {
    std::vector<SystemdUnitFile> files;
    if (!job.socket.empty()) files.push_back({job.label + ".socket", socketUnit(job)});
    if (job.keepAlive == ServiceJobKeepAlive::whileMarkerExists) {
        files.push_back({job.label + ".path", pathUnit(job)});
    }
    files.push_back({job.label + ".service", serviceUnit(job, executable)});
    return files;
}

std::optional<bool> systemdUnitBoolean(const std::string& text, const std::string& key) {
    std::string section;
    std::optional<bool> value;
    for (const auto& raw : split(text, '\n')) {
        const std::string line = trimmed(raw);
        if (line.empty() || line[0] == '#' || line[0] == ';') continue;
        if (line.front() == '[' && line.back() == ']') {
            section = line;
            continue;
        }
        if (section != "[Unit]") continue;
        const size_t equals = line.find('=');
        if (equals == std::string::npos || trimmed(line.substr(0, equals)) != key) continue;
        const std::string word = toLowerASCII(trimmed(line.substr(equals + 1)));
        // The last assignment counts, as systemd reads it.
        if (word == "1" || word == "yes" || word == "true" || word == "on") {
            value = true;
        } else if (word == "0" || word == "no" || word == "false" || word == "off") {
            value = false;
        } else {
            value.reset();
        }
    }
    return value;
}

namespace {

// The words of an ExecStart line as systemdExecArgument wrote them.
std::vector<std::string> execWords(const std::string& line) {
    std::vector<std::string> words;
    size_t i = 0;
    while (i < line.size()) {
        while (i < line.size() && line[i] == ' ') ++i;
        if (i >= line.size()) break;
        std::string word;
        const bool quoted = line[i] == '"';
        if (quoted) ++i;
        for (; i < line.size(); ++i) {
            const char c = line[i];
            if (quoted && c == '"') {
                ++i;
                break;
            }
            if (!quoted && c == ' ') break;
            const char next = i + 1 < line.size() ? line[i + 1] : '\0';
            if (c == '\\' && quoted) {
                word += next == 'n' ? '\n' : next;
                ++i;
            } else if ((c == '%' && next == '%') || (c == '$' && next == '$')) {
                word += c;
                ++i;
            } else {
                word += c;
            }
        }
        words.push_back(word);
    }
    return words;
}

std::string unescapedPath(const std::string& value) {
    std::string out;
    for (size_t i = 0; i < value.size(); ++i) {
        out += value[i];
        if (value[i] == '%' && i + 1 < value.size() && value[i + 1] == '%') ++i;
    }
    return out;
}

std::optional<bool> unitBoolean(const std::string& value) {
    const std::string word = toLowerASCII(value);
    if (word == "1" || word == "yes" || word == "true" || word == "on") return true;
    if (word == "0" || word == "no" || word == "false" || word == "off") return false;
    return std::nullopt;
}

}  // namespace

std::optional<ServiceDefinition> parseSystemdServiceUnit(const std::string& text) {
    ServiceDefinition definition;
    std::string section;
    bool hasExec = false;
    bool restartAlways = false;
    for (const auto& raw : split(text, '\n')) {
        const std::string line = trimmed(raw);
        if (line.empty() || line[0] == '#' || line[0] == ';') continue;
        if (line.front() == '[' && line.back() == ']') {
            section = line;
            continue;
        }
        const size_t equals = line.find('=');
        if (equals == std::string::npos) continue;
        const std::string key = trimmed(line.substr(0, equals));
        const std::string value = trimmed(line.substr(equals + 1));
        if (section == "[Unit]") {
            if (key == "ConditionPathExists") definition.keepAliveMarker = unescapedPath(value);
            if (key == sessionTypeUnitKey) {
                definition.sessionTypes.clear();
                for (const auto& word : split(value, ' ')) {
                    if (!word.empty()) definition.sessionTypes.push_back(word);
                }
            }
            if (key == installerManagedUnitKey) definition.installerManaged = unitBoolean(value);
        } else if (section == "[Service]") {
            if (key == "ExecStart") {
                definition.programArguments = execWords(value);
                hasExec = !definition.programArguments.empty();
            }
            if (key == "Restart") restartAlways = value == "always";
            if (key == "RestartSec") {
                const auto seconds = parseInt64(value);
                definition.throttleSeconds =
                    seconds && *seconds >= 0 && *seconds < 86400 ? static_cast<int>(*seconds) : 0;
            }
        } else if (section == "[Install]") {
            if (key == "WantedBy" && !value.empty()) definition.runAtLoad = true;
        }
    }
    if (!hasExec) return std::nullopt;
    definition.keepAlive = restartAlways;
    if (!restartAlways) definition.keepAliveMarker.clear();
    return definition;
}

}  // namespace kavro::platform
