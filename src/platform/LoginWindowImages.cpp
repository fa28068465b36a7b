#include "platform/LoginWindowImages.h"

#include <mutex>
#include <string>

#include "platform/UserAccounts.h"
#include "platform/linux/X11ScreenCapture.h"

namespace kavro::platform {

namespace {

class GreeterRootImageSource final : public LoginWindowImageSource {
  public:
    PixelBufferRef windowListImage() override {
        const auto session = consoleSessionSource().activeSession();
        if (!session || session->sessionClass != "greeter") return nullptr;
        std::string error;
        return capture_.rootImage(error);
    }

  private:
    X11ScreenCaptureBackend capture_;
};

std::mutex mutex;
std::shared_ptr<LoginWindowImageSource> sourceOverride;
}  // namespace

std::shared_ptr<LoginWindowImageSource> loginWindowImageSource() {
    static const auto system = std::make_shared<GreeterRootImageSource>();
    std::lock_guard lock(mutex);
    return sourceOverride ? sourceOverride : system;
}

void setLoginWindowImageSource(std::shared_ptr<LoginWindowImageSource> source) {
    std::lock_guard lock(mutex);
    sourceOverride = std::move(source);
}

}  // namespace kavro::platform
