// Random (version 4) UUIDs from the kernel's random source.
#pragma once

#include <string>

namespace kavro {

// "XXXXXXXX-XXXX-4XXX-YXXX-XXXXXXXXXXXX" in upper-case hexadecimal.
std::string randomUUIDString();

}  // namespace kavro
