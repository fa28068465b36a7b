// The text form of the current display fingerprint that session log lines carry.
#pragma once

#include <string>

namespace kavro {

std::string currentDisplayTopologyDescription();

}  // namespace kavro
