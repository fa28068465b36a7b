// A real user account made for one test with useradd (no home created: the
// test makes the home folder it names) and removed with userdel when the
// object goes. Needs root and the passwd package.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <string>

namespace kavro::test {

class ThrowAwayAccount {
  public:
    explicit ThrowAwayAccount(const std::string& homeDirectory);
    ~ThrowAwayAccount();
    ThrowAwayAccount(const ThrowAwayAccount&) = delete;
    ThrowAwayAccount& operator=(const ThrowAwayAccount&) = delete;

    // Empty when the account exists; otherwise why it could not be made.
    const std::string& failure() const { return failure_; }
    const std::string& name() const { return name_; }
    uint32_t uid() const { return uid_; }
    uint32_t gid() const { return gid_; }
    const std::string& home() const { return home_; }

    // Makes the home folder (creating it) the account's.
    void ownHome() const;

    // Why accounts cannot be made here (not root, no useradd); empty when they can.
    static std::string unavailableReason();

  private:
    std::string name_;
    std::string home_;
    uint32_t uid_ = 0;
    uint32_t gid_ = 0;
    bool made_ = false;
    std::string failure_;
};

// The first folder on the way to `path` that another user cannot pass through, or "": an
// account's process cannot run an executable of a checkout below such a folder.
std::string folderClosedToOthers(const std::filesystem::path& path);

}  // namespace kavro::test
