#include "video_receive/drawing/RowBandWorkers.h"

#include <sched.h>

#include <algorithm>
#include <string>

#include "base/ThreadPoolExecutor.h"

namespace kavro {

RowBandWorkers::RowBandWorkers(int threadCount) {
    for (int i = 1; i < std::max(threadCount, 1); ++i) threads_.emplace_back([this, i] { workerLoop(i); });
}

RowBandWorkers::~RowBandWorkers() {
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    wake_.notify_all();
    for (auto& thread : threads_) thread.join();
}

int RowBandWorkers::usableProcessors(int limit) {
    cpu_set_t set;
    CPU_ZERO(&set);
    int count = 1;
    if (sched_getaffinity(0, sizeof(set), &set) == 0) count = CPU_COUNT(&set);
    return std::clamp(count, 1, std::max(limit, 1));
}

void RowBandWorkers::run(int rows, const std::function<void(int, int)>& work, int minimumRows) {
    if (rows <= 0) return;
    // More bands than threads, each taken by whichever thread is free: a thread
    // the system holds up delays the frame by one small band, not by its whole share.
    const int bands = std::clamp(rows / std::max(minimumRows, 1), 1, threadCount() * bandsPerThread);
    if (bands == 1 || threadCount() == 1) {
        work(0, rows);
        return;
    }
    {
        std::lock_guard lock(mutex_);
        bands_.clear();
        for (int i = 0; i < bands; ++i) bands_.emplace_back(rows * i / bands, rows * (i + 1) / bands);
        work_ = &work;
        nextBand_ = 0;
        unfinished_ = bands;
        ++generation_;
    }
    wake_.notify_all();
    takeBands(work);
    std::unique_lock lock(mutex_);
    // Workers still inside takeBands would otherwise reach the next run's bands with this run's work.
    done_.wait(lock, [&] { return unfinished_ == 0 && busyWorkers_ == 0; });
    work_ = nullptr;
}

void RowBandWorkers::takeBands(const std::function<void(int, int)>& work) {
    const int count = static_cast<int>(bands_.size());
    while (true) {
        const int index = nextBand_.fetch_add(1);
        if (index >= count) return;
        work(bands_[index].first, bands_[index].second);
        if (unfinished_.fetch_sub(1) == 1) {
            std::lock_guard lock(mutex_);
            done_.notify_one();
        }
    }
}

void RowBandWorkers::workerLoop(int index) {
    setCurrentThreadName("com.kavro.video.band" + std::to_string(index));
    unsigned seen = 0;
    std::unique_lock lock(mutex_);
    while (true) {
        wake_.wait(lock, [&] { return stopping_ || generation_ != seen; });
        if (stopping_) return;
        seen = generation_;
        if (work_ == nullptr) continue;
        const auto* work = work_;
        ++busyWorkers_;
        lock.unlock();
        takeBands(*work);
        lock.lock();
        if (--busyWorkers_ == 0) done_.notify_one();
    }
}

}  // namespace kavro
