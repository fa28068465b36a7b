#include "runtime/Logger.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <limits>
#include <mutex>
#include <unordered_map>
#include <utility>

#include "base/Clock.h"
#include "base/FileSystem.h"
#include "base/Paths.h"
#include "base/Text.h"
#include "base/ThreadPoolExecutor.h"
#include "base/Time.h"
#include "base/UniqueFd.h"
#include "model/ProcessRoleOptions.h"
#include "runtime/DiagnosticMode.h"
#include "runtime/LogQueueBound.h"
#include "runtime/ServiceLogDirectory.h"

namespace kavro {

namespace {

struct Destinations {
    LogFileLocation primary;
    LogFileLocation fallback;
};

Destinations initialDestinations() {
    return Destinations{serviceLogFile(ConsoleUserLookup{}), LogFileLocation::shared()};
}

// Process-wide state; never destroyed so that lines logged during exit still work.
struct LoggerState {
    std::mutex destinationMutex;
    std::optional<Destinations> destinations;  // on first use

    SerialQueue queue{"com.kavro.logging"};

    LogQueueBound bound{logQueueCapacityLines, logQueueCapacityBytes};

    // Touched only on the logging queue.
    bool bannerWritten = false;
    std::unordered_map<std::string, double> lastEmission;
    std::unordered_map<std::string, int64_t> suppressedCount;

    std::mutex observerMutex;
    std::function<void(const std::string&)> observer;
    std::atomic<bool> standardOutputEnabled{true};
    std::atomic<const Clock*> clock{nullptr};

    Destinations current() {
        std::lock_guard lock(destinationMutex);
        if (!destinations) destinations = initialDestinations();
        return *destinations;
    }
};

LoggerState& state() {
    static auto* instance = new LoggerState();
    return *instance;
}

double uptimeNow() {
    const Clock* clock = state().clock.load();
    return (clock ? clock : &systemClock())->uptime();
}

void writeStandardOutput(const std::string& text) {
    writeAllToDescriptor(STDOUT_FILENO, text);
}

void notifyObserver(const std::string& line) {
    auto& s = state();
    std::function<void(const std::string&)> observer;
    {
        std::lock_guard lock(s.observerMutex);
        observer = s.observer;
    }
    if (observer) observer(line);
}

void emitLine(const std::string& level, const std::string& tag, const std::string& message) {
    std::string line = formatLogLine(level, tag, message, isMainThread());
    auto& s = state();
    if (s.standardOutputEnabled.load()) writeStandardOutput(line);
    notifyObserver(line);
    Destinations d = s.current();
    if (appendToLogFile(line, d.primary)) return;
    if (!(d.fallback == d.primary) && appendToLogFile(line, d.fallback)) return;
    if (s.standardOutputEnabled.load()) {
        writeStandardOutput("[Kavro][LOGGER] append failed primary=" + d.primary.path() +
                            " fallback=" + d.fallback.path() + "\n");
    }
}

std::string bannerRole() {
    auto cmdline = readFile("/proc/self/cmdline", 1u << 20);
    std::vector<std::string> arguments;
    if (cmdline) {
        size_t start = 0;
        while (start < cmdline->size()) {
            size_t end = cmdline->find('\0', start);
            if (end == std::string::npos) end = cmdline->size();
            arguments.push_back(cmdline->substr(start, end - start));
            start = end + 1;
        }
    }
    auto has = [&](const char* option) {
        for (const auto& argument : arguments) {
            if (argument == option) return true;
        }
        return false;
    };
    if (has(bootServiceOption)) return "boot-service";
    if (has(loginWindowHelperOption)) return "loginwindow-server";
    if (has(loginWindowGraphicsOwnerOption) || has(loginWindowGraphicsProbeOption))
        return "loginwindow-graphics-owner";
    if (has(sessionServerOption)) return "session-server";
    if (has(uiSupervisorOption)) return "ui-supervisor";
    return "ui";
}

// What a queued line holds, roughly: its texts and the task around them.
size_t queuedSize(const std::string& level, const std::string& tag, const std::string& message) {
    return level.size() + tag.size() + message.size() + 128;
}

void queueRateLimited(std::string level, std::string tag, std::string message, double minimumInterval,
                      std::string key) {
    // The time of the call, not of the write: the queue may run much later.
    const double now = uptimeNow();
    const size_t bytes = queuedSize(level, tag, message) + key.size();
    const auto dropped = state().bound.admit(bytes);
    if (!dropped) return;
    state().queue.post([level = std::move(level), tag = std::move(tag), message = std::move(message),
                        minimumInterval, key = std::move(key), now, bytes, dropped = *dropped] {
        auto& s = state();
        s.bound.release(bytes);
        auto last = s.lastEmission.find(key);
        double lastTime = last == s.lastEmission.end() ? -std::numeric_limits<double>::max() : last->second;
        double interval = std::max(minimumInterval, 0.1);
        if (now - lastTime >= interval) {
            s.lastEmission[key] = now;
            std::string suffix;
            auto count = s.suppressedCount.find(key);
            if (count != s.suppressedCount.end()) {
                if (count->second >= 1) suffix = " suppressed=" + std::to_string(count->second);
                s.suppressedCount.erase(count);
            }
            emitLine(level, tag, withDroppedCount(message + suffix, dropped));
        } else {
            s.suppressedCount[key] += 1;
            if (dropped > 0) s.bound.carry(dropped);
        }
    });
}

}  // namespace

std::string formatLogLine(const std::string& level, const std::string& tag, const std::string& message,
                          bool onMainThread) {
    std::string line;
    line.reserve(48 + level.size() + tag.size() + message.size());
    line += iso8601WithMilliseconds(systemClock().now());
    line += " [";
    line += level;
    line += "] [";
    line += tag;
    line += "] [";
    line += onMainThread ? "main" : "bg";
    line += "] ";
    line += message;
    line += '\n';
    return line;
}

namespace {

// Anyone who can read a log folder can take its lock and keep it: the writer
// waits a while (the other writers hold it for one append), then gives up.
bool lockFolderWithin(int folderFd, double seconds) {
    const double end = systemClock().uptime() + seconds;
    while (::flock(folderFd, LOCK_EX | LOCK_NB) != 0) {
        if (errno == EINTR) continue;
        if (errno != EWOULDBLOCK || systemClock().uptime() >= end) return false;
        ::usleep(1000);
    }
    return true;
}

// Appends (or, without text, only rotates) under the folder lock; see appendToLogFile.
bool writeLogFile(const std::optional<std::string>& text, const LogFileLocation& location) {
    // Every step below works on the folder descriptor, reached without following a
    // link, so a folder swapped for a link cannot redirect the write.
    UniqueFd dir = location.tree.openFolder(location.folder, true, logFolderMode);
    if (!dir || !lockFolderWithin(dir.get(), logFolderLockSeconds)) return false;
    const std::string& name = location.name;
    struct stat fileStat {};
    bool exists = ::fstatat(dir.get(), name.c_str(), &fileStat, AT_SYMLINK_NOFOLLOW) == 0;
    if (exists && S_ISLNK(fileStat.st_mode)) return false;
    if (exists && S_ISREG(fileStat.st_mode) &&
        static_cast<uint64_t>(fileStat.st_size) >= logRotationThresholdBytes) {
        std::string old = name + ".old";
        ::unlinkat(dir.get(), old.c_str(), 0);
        ::renameat(dir.get(), name.c_str(), dir.get(), old.c_str());
    }
    if (!text) return true;

    UniqueFd file =
        openOwnedFileAt(dir.get(), name, O_WRONLY | O_APPEND | O_CREAT, 0644, location.tree.owner());
    if (!file) return false;
    if (::fchmod(file.get(), 0644) != 0) { /* best effort */
    }
    return writeAllToDescriptor(file.get(), *text);
    // The folder lock ends when `dir` closes.
}

}  // namespace

bool appendToLogFile(const std::string& text, const LogFileLocation& location) {
    return writeLogFile(text, location);
}

bool rotateLogFile(const LogFileLocation& location) {
    return writeLogFile(std::nullopt, location);
}

void logMessage(std::string level, std::string tag, std::string message) {
    const size_t bytes = queuedSize(level, tag, message);
    const auto dropped = state().bound.admit(bytes);
    if (!dropped) return;
    state().queue.post([level = std::move(level), tag = std::move(tag), message = std::move(message), bytes,
                        dropped = *dropped] {
        state().bound.release(bytes);
        emitLine(level, tag, withDroppedCount(message, dropped));
    });
}

void logInfo(std::string tag, std::string message) {
    if (!isDiagnosticModeEnabled() && !isRoutineLogLine(tag, message)) return;
    logMessage("INFO", std::move(tag), std::move(message));
}

void logDebug(std::string tag, std::string message) {
    if (!isDiagnosticModeEnabled()) return;
    logMessage("DEBUG", std::move(tag), std::move(message));
}

void logRateLimited(std::string level, std::string tag, std::string message, double minimumIntervalSeconds,
                    std::string key) {
    queueRateLimited(std::move(level), std::move(tag), std::move(message), minimumIntervalSeconds,
                     std::move(key));
}

void logInfoRateLimited(std::string tag, std::string message, std::string key,
                        double minimumIntervalSeconds) {
    if (!isDiagnosticModeEnabled() && !isRoutineLogLine(tag, message)) return;
    queueRateLimited("INFO", std::move(tag), std::move(message), minimumIntervalSeconds, std::move(key));
}

void writeLogLineNow(const std::string& level, const std::string& tag, const std::string& message) {
    emitLine(level, tag, message);
}

std::string currentLogFilePath() {
    return state().current().primary.path();
}
std::string currentLogDirectory() {
    return state().current().primary.folderPath();
}

void configureLogDestinations(const LogFileLocation& primary, const LogFileLocation& fallback) {
    auto& s = state();
    s.queue.sync([&] {
        {
            std::lock_guard lock(s.destinationMutex);
            s.destinations = Destinations{primary, fallback};
        }
        resetDiagnosticModeCache();
    });
}

void configureLogDestinations(const std::string& primaryPath, const std::string& fallbackPath) {
    configureLogDestinations(LogFileLocation::atPath(primaryPath), LogFileLocation::atPath(fallbackPath));
}

void configureProcessLogging(const std::string& buildVersion) {
    auto& s = state();
    s.queue.sync([&] {
        if (s.bannerWritten) return;
        s.bannerWritten = true;
        Destinations d = s.current();
        const std::string rule(80, '=');
        std::string banner = "\n" + rule + "\n";
        banner += "Kavro launch version=" + buildVersion + " pid=" + std::to_string(getpid()) +
                  " uid=" + std::to_string(getuid()) + " euid=" + std::to_string(geteuid()) +
                  " role=" + bannerRole() + " time=" + iso8601Seconds(systemClock().now()) + "\n";
        banner += "log=" + d.primary.path() + "\n";
        banner += "fallback=" + d.fallback.path() + "\n";
        banner += std::string("log_mode=shared-single-file diagnostics=") +
                  (isDiagnosticModeEnabled() ? "extended" : "standard") + "\n";
        banner += rule + "\n";
        if (appendToLogFile(banner, d.primary)) return;
        if (!(d.fallback == d.primary)) appendToLogFile(banner, d.fallback);
    });
}

void mergeLogFile(const std::string& path, const std::string& label) {
    auto& s = state();
    s.queue.sync([&] {
        std::string source = standardizedPath(path);
        Destinations d = s.current();
        if (source == d.primary.path()) return;
        struct stat st {};
        if (::lstat(source.c_str(), &st) != 0) return;
        auto content = readFile(source, 64u << 20);
        if (!content || content->empty()) return;
        std::string text = "\n--- imported " + label + " fallback path=" + source +
                           " bytes=" + std::to_string(content->size()) + " ---\n" + sanitizedUTF8(*content) +
                           "\n--- end imported " + label + " fallback ---\n";
        if (appendToLogFile(text, d.primary)) removeFile(source);
    });
}

void flushLogQueue() {
    state().queue.sync([] {});
}

bool flushLogQueueWithin(double seconds) {
    return state().queue.drainWithin(seconds);
}

namespace logging {

void setLineObserver(std::function<void(const std::string& line)> observer) {
    auto& s = state();
    std::lock_guard lock(s.observerMutex);
    s.observer = std::move(observer);
}

void setStandardOutputEnabled(bool enabled) {
    state().standardOutputEnabled.store(enabled);
}

void setClock(const Clock* clock) {
    state().clock.store(clock);
}

void resetForTesting() {
    auto& s = state();
    s.queue.sync([&] {
        s.bannerWritten = false;
        s.lastEmission.clear();
        s.suppressedCount.clear();
        s.bound.forgetDropped();
        {
            std::lock_guard lock(s.destinationMutex);
            s.destinations.reset();
        }
        resetDiagnosticModeCache();
    });
    s.standardOutputEnabled.store(true);
    s.clock.store(nullptr);
}

}  // namespace logging

}  // namespace kavro
