#include "platform/ProcessTable.h"

#include <mutex>

#include "platform/linux/ProcfsProcessTable.h"

namespace kavro::platform {

namespace {
std::mutex mutex;
std::shared_ptr<const ProcessTable> tableOverride;
}  // namespace

const ProcessTable& processTable() {
    static const ProcfsProcessTable system;
    std::lock_guard lock(mutex);
    return tableOverride ? *tableOverride : system;
}

void setProcessTable(std::shared_ptr<const ProcessTable> table) {
    std::lock_guard lock(mutex);
    tableOverride = std::move(table);
}

}  // namespace kavro::platform
