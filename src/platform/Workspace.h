// Opening files and folders as the desktop does: with the user's default
// application, and showing a file selected in a file manager window. Each call
// may start a program or wait on the session bus, so callers keep it off the
// main thread. Any thread.
#pragma once

#include <string>

namespace kavro::platform {

class Workspace {
  public:
    virtual ~Workspace() = default;
    // Opens an absolute file or folder path with its default application; true when the opener took it.
    virtual bool openPath(const std::string& path) = 0;
    // Shows the file selected in a file manager; false when none answered.
    virtual bool selectFile(const std::string& path) = 0;
};

}  // namespace kavro::platform
