// LockedHint of the console session through systemd-logind on the system bus.
// The capture path asks on every sample, so an answer is kept for 0.1 s and a
// bus that cannot be reached is not asked again for 5 s.
#pragma once

#include <mutex>

#include "platform/ScreenLock.h"
#include "platform/linux/freedesktop/SdBusThread.h"

namespace kavro::platform {

class LogindScreenLockState final : public ScreenLockState {
  public:
    bool isScreenLocked() const override;

  private:
    bool query() const;

    mutable std::mutex mutex_;
    mutable SdBusHandle bus_;
    mutable double busRetryUptime_ = 0;
    mutable double answerUptime_ = -1;
    mutable bool answer_ = false;
};

}  // namespace kavro::platform
