// Executor backed by named worker threads. With one thread it is a serial
// queue (SerialQueue); with several, a concurrent one (ConcurrentQueue).
// stop() drops pending work, lets running tasks finish and joins the threads.
#pragma once

#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/Executor.h"
#include "base/TaskHeap.h"

namespace kavro {

class ThreadPoolExecutor : public Executor {
  public:
    ThreadPoolExecutor(std::string label, int threadCount);
    ~ThreadPoolExecutor() override;

    ThreadPoolExecutor(const ThreadPoolExecutor&) = delete;
    ThreadPoolExecutor& operator=(const ThreadPoolExecutor&) = delete;

    void post(Task task) override;
    TimerHandle postAfter(double seconds, Task task) override;
    bool isCurrent() const override;

    // Runs task on the queue and waits for it. On the queue itself it runs inline;
    // on a stopped queue it does not run. Returns whether it ran.
    bool sync(Task task);
    // Waits at most `seconds` for every task posted before it; whether they all ran.
    bool drainWithin(double seconds);

    void stop();
    bool isStopped() const;
    const std::string& label() const { return label_; }
    size_t pendingCount() const;

  private:
    // Shared with the worker threads, so a queue released by one of its own
    // tasks stays valid until that worker has left its loop.
    struct State {
        std::string label;
        std::mutex mutex;
        std::condition_variable wake;
        TaskHeap heap;
        bool stopping = false;
    };
    static void workerLoop(std::shared_ptr<State> state);

    std::string label_;
    std::shared_ptr<State> state_;
    std::mutex threadsMutex_;
    std::vector<std::thread> threads_;
};

class SerialQueue final : public ThreadPoolExecutor {
  public:
    explicit SerialQueue(std::string label) : ThreadPoolExecutor(std::move(label), 1) {}
};

class ConcurrentQueue final : public ThreadPoolExecutor {
  public:
    ConcurrentQueue(std::string label, int threadCount = 4)
        : ThreadPoolExecutor(std::move(label), threadCount) {}
};

// Sets the calling thread's name as the kernel shows it (at most 15 bytes, the
// tail of the label without a leading "com.").
void setCurrentThreadName(const std::string& label);

}  // namespace kavro
