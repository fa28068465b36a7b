#include "platform/SystemVersion.h"

#include <sys/utsname.h>

namespace kavro::platform {

std::string operatingSystemVersionString() {
    utsname name{};
    if (uname(&name) != 0) return "unknown";
    return std::string(name.sysname) + " " + name.release;
}

}  // namespace kavro::platform
