#include "startup/StartupFixture.h"

#include <filesystem>
#include <fstream>

#include "base/Paths.h"
#include "platform/linux/LinuxPlatformServices.h"
#include "runtime/Logger.h"
#include "startup/PrimaryUILock.h"
#include "startup/ProcessRole.h"
#include "startup/StartupClock.h"

namespace kavro::test {

StartupTest::StartupTest() {
    home_ = root_.file("home/tester");
    std::filesystem::create_directories(home_);
    Paths::setSystemRoot(root_.file("system"));
    for (const char* name : {"KAVRO_PEER_ID_SUFFIX", "KAVRO_FORCE_DEVELOPMENT_PAUSE",
                             "KAVRO_ALLOW_BACKGROUND_DURING_DEBUG", "KAVRO_LOG_DIRECTORY"}) {
        environment_.push_back(std::make_unique<ScopedEnvironment>(name, nullptr));
    }
    environment_.push_back(std::make_unique<ScopedEnvironment>("HOME", home_.c_str()));
    setBootToken("boot-current");
    platform_ = platform::makeLinuxPlatformServices();
    platform_.processes = processes_;
    platform_.hostNames = std::make_shared<FakeHostNames>("Studio-Mac", "", "");
    platform_.consoleSession = std::make_shared<FakeConsoleSessionSource>();
    startup_testing::setClock(clock_.get(), [clock = clock_](double seconds) { clock->advance(seconds); });
    setProcessArguments({"/opt/kavro/bin/kavro"});
    log_ = std::make_unique<LogCapture>();
}

StartupTest::~StartupTest() {
    log_.reset();
    startup_testing::releasePrimaryUILock();
    startup_testing::setClock(nullptr, nullptr);
    Paths::setSystemRoot("");
}

std::string StartupTest::startupFolder() const {
    return Paths::startupDirectory(home_);
}

void StartupTest::writeStartupFile(const std::string& name, const std::string& content) const {
    std::filesystem::create_directories(startupFolder());
    std::ofstream(startupFile(name), std::ios::binary | std::ios::trunc) << content;
}

std::string StartupTest::readStartupFile(const std::string& name) const {
    std::ifstream in(startupFile(name), std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

bool StartupTest::startupFileExists(const std::string& name) const {
    std::error_code ignored;
    return std::filesystem::symlink_status(startupFile(name), ignored).type() !=
           std::filesystem::file_type::not_found;
}

void StartupTest::setBootToken(const std::string& token) const {
    root_.write("system/proc/sys/kernel/random/boot_id", token + "\n");
}

StartupUserConfiguration StartupTest::storedConfiguration(std::optional<std::string> bundlePath,
                                                          std::optional<std::string> appVersion) const {
    StartupUserConfiguration c;
    c.username = "tester";
    c.homeDirectory = home_;
    c.uid = ::getuid();
    c.gid = ::getgid();
    c.peerIDSuffix = "3F2A9C01B7D4";
    c.enabled = true;
    c.updatedAt = clock_->now();
    c.bundlePath = std::move(bundlePath);
    c.appVersion = std::move(appVersion);
    return c;
}

}  // namespace kavro::test
