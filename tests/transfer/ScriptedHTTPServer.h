// A loopback HTTP server for client tests: each request target gets a canned
// answer (raw bytes, optionally dribbled one byte at a time or cut short) and
// every target asked for is recorded. Runs its own accept thread.
#pragma once

#include <atomic>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace kavro::test {

class ScriptedHTTPServer {
  public:
    struct Answer {
        std::string bytes;
        bool oneBytePerSend = false;
        // Runs before the answer is written (a test cancels from here).
        std::function<void()> beforeAnswer;
    };

    ScriptedHTTPServer();
    ~ScriptedHTTPServer();

    uint16_t port() const { return port_; }
    void answer(const std::string& target, Answer answer);
    // 200 with a Content-Length and the body.
    void answerOK(const std::string& target, const std::string& body,
                  const std::string& contentType = "text/plain");
    std::vector<std::string> requests() const;

  private:
    void serve();

    int listener_ = -1;
    uint16_t port_ = 0;
    std::atomic<bool> stopping_{false};
    mutable std::mutex mutex_;
    std::map<std::string, Answer> answers_;
    std::vector<std::string> requests_;
    std::thread thread_;
};

}  // namespace kavro::test
