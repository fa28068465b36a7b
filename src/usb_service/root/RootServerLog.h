// The root service's own log: lines marked "[root-server]" appended to
// "kavro-mac.log" in the service log directory (normally the console user's,
// the file given to that user), else to the one in the shared log directory.
// Lines are written in call order on the log's own serial queue; callers
// never wait, except flush(), which returns once every earlier line is out.
// Nothing goes to standard output; a line neither file takes is lost.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "runtime/ServiceLogDirectory.h"

namespace kavro {

class SerialQueue;
class Clock;

// (level, tag, message): how the root service's parts log.
using RootLogFunction =
    std::function<void(const std::string& level, const std::string& tag, const std::string& message)>;

class RootServerLog {
  public:
    // Paths resolved now (the service log directory and the shared one). The
    // lookup's services must outlive the log (the entry's platform services do).
    explicit RootServerLog(const ConsoleUserLookup& lookup);
    RootServerLog(std::string primaryPath, std::string fallbackPath, ConsoleUserLookup lookup = {});
    ~RootServerLog();
    RootServerLog(const RootServerLog&) = delete;
    RootServerLog& operator=(const RootServerLog&) = delete;

    void log(const std::string& level, const std::string& tag, const std::string& message);
    // "launch version=… pid=… uid=… euid=… primary=… fallback=…".
    void logLaunch();
    // Queues the rotation of both files.
    void prepareLogFiles();
    void flush();
    RootLogFunction function();

    const std::string& primaryPath() const { return primaryPath_; }
    const std::string& fallbackPath() const { return fallbackPath_; }

    // "<time> [LEVEL] [TAG] [root-server] message\n".
    static std::string formatLine(const std::string& level, const std::string& tag,
                                  const std::string& message, const Clock& clock);

  private:
    void write(const std::string& line);

    std::string primaryPath_;
    std::string fallbackPath_;
    // Whose the rotated files become: the console user's, when it can be told.
    ConsoleUserLookup lookup_;
    std::shared_ptr<SerialQueue> queue_;
};

inline constexpr const char* rootServerLogQueueLabel = "com.brenlow.kavro.usb-server.log";

}  // namespace kavro
