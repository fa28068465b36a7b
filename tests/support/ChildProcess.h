// A driver process of a test (a peer tool, a kavro process) with its standard
// input and output as pipes; output is collected line by line with the time it
// arrived. Ended (input closed, then SIGKILL after a grace period) with the object;
// output still held open by a grandchild after the exit is read for 5 s at most.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace kavro::test {

class ChildProcess {
  public:
    using TimePoint = std::chrono::steady_clock::time_point;
    struct Line {
        TimePoint time;
        std::string text;
    };

    ChildProcess(const std::vector<std::string>& arguments, const std::vector<std::string>& environment);
    ~ChildProcess();
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    bool started() const { return pid_ > 0; }
    pid_t pid() const { return pid_; }
    // Whether the process has ended (it stays unreaped for finish()).
    bool hasEnded() const;
    void send(const std::string& line);
    // The first line (from `from` on) containing the fragment, waiting up to the timeout.
    std::optional<Line> waitFor(const std::string& fragment, double timeoutSeconds, size_t from = 0);
    std::vector<Line> lines();
    std::string transcript();
    // Closes standard input and waits for the exit; SIGKILL after the grace period.
    int finish(double graceSeconds = 5.0);

  private:
    pid_t pid_ = -1;
    int input_ = -1;
    int output_ = -1;
    std::thread reader_;
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<Line> lines_;
    bool ended_ = false;
    int stopSignal_ = -1;  // an eventfd: finish() tells the reader to let the pipe go
    std::optional<int> status_;
};

// Ends each process that still runs (SIGTERM, then finish() with 20 s of grace); with `printLastLines` (a
// failed test) prints the last lines of each, under its name and pid.
void endProcesses(const std::vector<std::unique_ptr<ChildProcess>>& processes, bool printLastLines,
                  const std::string& name = "kavro");

}  // namespace kavro::test
