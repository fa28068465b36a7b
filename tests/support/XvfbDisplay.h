// A private X server for tests: Xvfb on a display number it picks itself
// (-displayfd), started with -noreset so it keeps its state when clients
// leave, and killed with the object. Typical use:
//
//   std::string reason;
//   auto xvfb = XvfbDisplay::start(1280, 720, reason);
//   if (!xvfb) GTEST_SKIP() << reason;
//   ScopedEnvironment display("DISPLAY", xvfb->name().c_str());
#pragma once

#include <sys/types.h>

#include <memory>
#include <string>

namespace kavro::test {

class XvfbDisplay {
  public:
    // The server accepting connections, or null with the reason (Xvfb missing, no answer in 10 s).
    static std::unique_ptr<XvfbDisplay> start(int width, int height, std::string& reason);
    ~XvfbDisplay();
    XvfbDisplay(const XvfbDisplay&) = delete;
    XvfbDisplay& operator=(const XvfbDisplay&) = delete;

    // ":N"
    const std::string& name() const { return name_; }

  private:
    XvfbDisplay(pid_t pid, std::string name) : pid_(pid), name_(std::move(name)) {}

    pid_t pid_;
    std::string name_;
};

}  // namespace kavro::test
