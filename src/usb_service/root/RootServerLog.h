// The root service's own log: lines marked "[root-server]" appended to
// "kavro-mac.log" in the service log directory (normally in the console
// user's home, folders and file that user's), else to the one in the shared
// log directory (root's). Lines are written in call order on the log's own
// serial queue; callers never wait: the queue is bounded and a line that finds
// it full is dropped and counted on the next. flush() returns once every
// earlier line is out, flushWithin() gives up after its time. Nothing goes to
// standard output; a line neither file takes is lost.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "runtime/LogFileLocation.h"
#include "runtime/LogQueueBound.h"
#include "runtime/ServiceLogDirectory.h"

namespace kavro {

class SerialQueue;
class Clock;

// (level, tag, message): how the root service's parts log.
using RootLogFunction =
    std::function<void(const std::string& level, const std::string& tag, const std::string& message)>;

class RootServerLog {
  public:
    // The files resolved now: the service log directory's and the shared one.
    explicit RootServerLog(const ConsoleUserLookup& lookup);
    RootServerLog(LogFileLocation primary, LogFileLocation fallback);
    // Files at these paths, the process's own.
    RootServerLog(const std::string& primaryPath, const std::string& fallbackPath);
    ~RootServerLog();
    RootServerLog(const RootServerLog&) = delete;
    RootServerLog& operator=(const RootServerLog&) = delete;

    void log(const std::string& level, const std::string& tag, const std::string& message);
    // "launch version=… pid=… uid=… euid=… primary=… fallback=…".
    void logLaunch();
    // Queues the rotation of both files.
    void prepareLogFiles();
    void flush();
    // Whether every earlier line was out within `seconds`.
    bool flushWithin(double seconds);
    RootLogFunction function();

    std::string primaryPath() const { return primary_.path(); }
    std::string fallbackPath() const { return fallback_.path(); }

    // "<time> [LEVEL] [TAG] [root-server] message\n".
    static std::string formatLine(const std::string& level, const std::string& tag,
                                  const std::string& message, const Clock& clock);

  private:
    void write(const std::string& line);

    LogFileLocation primary_;
    LogFileLocation fallback_;
    LogQueueBound bound_;
    std::shared_ptr<SerialQueue> queue_;
};

inline constexpr const char* rootServerLogQueueLabel = "com.brenlow.kavro.usb-server.log";

}  // namespace kavro
