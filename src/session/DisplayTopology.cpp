#include "session/DisplayTopology.h"

namespace kavro {

std::string currentDisplayTopologyDescription() {
    return "-";
}

}  // namespace kavro
