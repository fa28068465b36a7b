#include "base/SynchronousTask.h"

#include <future>

namespace kavro {

void runSynchronously(Executor& executor, const Task& task) {
    if (executor.isCurrent()) {
        task();
        return;
    }
    auto done = std::make_shared<std::promise<void>>();
    auto finished = done->get_future();
    executor.post([&task, done] {
        task();
        done->set_value();
    });
    // A stopped executor drops the task; its promise then breaks and the wait ends.
    done.reset();
    finished.wait();
}

}  // namespace kavro
