#include "model/StateEnums.h"

namespace kavro {

std::string_view displayLabel(LocalDragPhase phase) {
    static constexpr std::array<std::string_view, 10> labels = {
        "IDLE", "SCAN", "CAPTURED", "THRESHOLD", "PREP", "READY", "WAIT ACK", "NO FILE", "TEXT EDIT", "ERROR",
    };
    return labels[static_cast<size_t>(phase)];
}

}  // namespace kavro
