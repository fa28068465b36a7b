// The operating system's name and release as one line ("Linux 6.1.0-18-amd64"),
// for log lines that name the system a pipeline runs on. Any thread.
#pragma once

#include <string>

namespace kavro::platform {

std::string operatingSystemVersionString();

}  // namespace kavro::platform
