#include "model/StateEnums.h"

namespace kavro {

std::string_view displayLabel(LocalDragPhase phase) {
    static constexpr auto labels = enumTable<LocalDragPhase, std::string_view>({
        "IDLE",
        "SCAN",
        "CAPTURED",
        "THRESHOLD",
        "PREP",
        "READY",
        "WAIT ACK",
        "NO FILE",
        "TEXT EDIT",
        "ERROR",
    });
    return labels[static_cast<size_t>(phase)];
}

}  // namespace kavro
