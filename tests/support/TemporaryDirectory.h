// A fresh folder below /tmp, removed with everything in it at the end of the test.
#pragma once

#include <string>

namespace kavro::test {

class TemporaryDirectory {
  public:
    TemporaryDirectory();
    ~TemporaryDirectory();
    TemporaryDirectory(const TemporaryDirectory&) = delete;
    TemporaryDirectory& operator=(const TemporaryDirectory&) = delete;

    const std::string& path() const { return path_; }
    std::string file(const std::string& relative) const { return path_ + "/" + relative; }
    // Writes a file (creating parent folders).
    void write(const std::string& relative, const std::string& content) const;
    std::string read(const std::string& relative) const;

  private:
    std::string path_;
};

// Sets an environment variable for the lifetime of the guard (none unsets it).
class ScopedEnvironment {
  public:
    ScopedEnvironment(std::string name, const char* value);
    ~ScopedEnvironment();

  private:
    std::string name_;
    bool hadValue_ = false;
    std::string oldValue_;
};

}  // namespace kavro::test
