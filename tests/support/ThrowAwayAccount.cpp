#include "support/ThrowAwayAccount.h"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <vector>

#include "base/FileSystem.h"
#include "base/ProcessRunner.h"
#include "support/TestChildProcess.h"

namespace kavro::test {

namespace {

std::atomic<int> accountsMade{0};

}  // namespace

ThrowAwayAccount::ThrowAwayAccount(const std::string& homeDirectory) : home_(homeDirectory) {
    // Unique across the test processes that run at once.
    name_ = "kvt" + std::to_string(::getpid()) + "x" + std::to_string(accountsMade.fetch_add(1));
    const ProcessResult added = runProcess({"useradd", "--no-create-home", "--home-dir", home_, "--shell",
                                            "/usr/sbin/nologin", "--user-group", name_},
                                           ProcessOptions{.timeoutSeconds = 60, .mergeStandardError = true});
    if (!added.succeeded()) {
        failure_ = "useradd " + name_ + " failed: " + added.standardOutput;
        return;
    }
    made_ = true;
    std::vector<char> buffer(16384);
    passwd entry{};
    passwd* found = nullptr;
    if (::getpwnam_r(name_.c_str(), &entry, buffer.data(), buffer.size(), &found) != 0 || !found) {
        failure_ = "account " + name_ + " not found after useradd";
        return;
    }
    uid_ = found->pw_uid;
    gid_ = found->pw_gid;
}

ThrowAwayAccount::~ThrowAwayAccount() {
    if (made_) runProcess({"userdel", name_}, ProcessOptions{.timeoutSeconds = 60});
}

void ThrowAwayAccount::ownHome() const {
    createDirectories(home_);
    ::chown(home_.c_str(), uid_, gid_);
}

std::string ThrowAwayAccount::unavailableReason() {
    if (::geteuid() != 0) return "accounts are made by root only";
    if (executableInPath("useradd").empty() && !pathExists("/usr/sbin/useradd"))
        return "useradd is not installed (package passwd)";
    return "";
}

std::string folderClosedToOthers(const std::filesystem::path& path) {
    for (auto folder = path.parent_path(); !folder.empty(); folder = folder.parent_path()) {
        struct stat info {};
        if (::stat(folder.c_str(), &info) == 0 && (info.st_mode & S_IXOTH) == 0) return folder.string();
        if (folder == folder.root_path()) break;
    }
    return {};
}

}  // namespace kavro::test
