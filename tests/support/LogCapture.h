// Collects the lines the logger writes while it lives. The logger is pointed
// at a private temporary folder, so tests never touch a real log. Lines are
// seen once the logging queue has written them: call lines(), which flushes.
#pragma once

#include <mutex>
#include <string>
#include <vector>

#include "support/TemporaryDirectory.h"

namespace kavro::test {

class LogCapture {
  public:
    // diagnosticMode: the mode the logger reports while the capture lives.
    explicit LogCapture(bool diagnosticMode = false);
    ~LogCapture();

    // Every line so far (flushes the queue first), without time stamps:
    // "[LEVEL] [TAG] [bg] message".
    std::vector<std::string> lines();
    // Only the messages of lines with this tag (and level, when given).
    std::vector<std::string> messages(const std::string& tag, const std::string& level = "");
    bool contains(const std::string& fragment);
    // How many lines contain the fragment.
    size_t count(const std::string& fragment);
    void clear();
    const std::string& logDirectory() const { return directory_.path(); }

  private:
    TemporaryDirectory directory_;
    std::mutex mutex_;
    std::vector<std::string> lines_;
};

}  // namespace kavro::test
