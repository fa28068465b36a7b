// Permission probes that answer as the test says, both granted unless told
// otherwise; a test may withdraw or give a grant while a service runs (any
// thread reads them). The desktop has nobody to ask.
#pragma once

#include <atomic>

#include "platform/PermissionProbes.h"

namespace kavro::test {

class FakePermissionProbes final : public platform::PermissionProbes {
  public:
    FakePermissionProbes() = default;
    FakePermissionProbes(bool screen, bool input) : screenCapture(screen), inputControl(input) {}
    bool canCaptureScreen() const override { return screenCapture; }
    bool canControlInput() const override { return inputControl; }

    std::atomic<bool> screenCapture{true};
    std::atomic<bool> inputControl{true};
};

}  // namespace kavro::test
