// Runs a task on an executor and waits for it: inline when the caller is
// already on it, otherwise queued behind the work posted before it. Never call
// it from a task of that executor's own queue (other than inline).
#pragma once

#include "base/Executor.h"

namespace kavro {

void runSynchronously(Executor& executor, const Task& task);

}  // namespace kavro
