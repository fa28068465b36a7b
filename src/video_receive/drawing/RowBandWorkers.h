// A few threads that split the rows of an image among themselves: run() cuts
// [0, rows) into bands, which the calling thread and its workers take in turn,
// and returns once every band is done. One run at a time.
#pragma once

#include <atomic>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace kavro {

class RowBandWorkers {
  public:
    // threadCount includes the calling thread; at least 1.
    explicit RowBandWorkers(int threadCount);
    ~RowBandWorkers();
    RowBandWorkers(const RowBandWorkers&) = delete;
    RowBandWorkers& operator=(const RowBandWorkers&) = delete;

    int threadCount() const { return static_cast<int>(threads_.size()) + 1; }
    // Bands of at least minimumRows rows (fewer bands for small images).
    void run(int rows, const std::function<void(int begin, int end)>& work, int minimumRows = 16);

    // The processors this process may run on, at most `limit`.
    static int usableProcessors(int limit);

  private:
    static constexpr int bandsPerThread = 4;

    void workerLoop(int index);
    void takeBands(const std::function<void(int, int)>& work);

    std::mutex mutex_;
    std::condition_variable wake_;
    std::condition_variable done_;
    const std::function<void(int, int)>* work_ = nullptr;
    std::vector<std::pair<int, int>> bands_;
    unsigned generation_ = 0;
    std::atomic<int> nextBand_ = 0;
    std::atomic<int> unfinished_ = 0;
    int busyWorkers_ = 0;
    bool stopping_ = false;
    std::vector<std::thread> threads_;
};

}  // namespace kavro
