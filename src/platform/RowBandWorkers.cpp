#include "platform/RowBandWorkers.h"

#include <sched.h>

#include <algorithm>
#include <string>

#include "base/ThreadPoolExecutor.h"

namespace kavro::platform {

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
    const int bands = std::clamp(rows / std::max(minimumRows, 1), 1, threadCount());
    if (bands == 1) {
        work(0, rows);
        return;
    }
    {
        std::lock_guard lock(mutex_);
        bands_.clear();
        for (int i = 0; i < bands; ++i) bands_.emplace_back(rows * i / bands, rows * (i + 1) / bands);
        work_ = &work;
        remaining_ = bands - 1;
        ++generation_;
    }
    wake_.notify_all();
    work(bands_[0].first, bands_[0].second);
    std::unique_lock lock(mutex_);
    done_.wait(lock, [&] { return remaining_ == 0; });
    work_ = nullptr;
}

void RowBandWorkers::workerLoop(int index) {
    setCurrentThreadName("com.kavro.video.band" + std::to_string(index));
    unsigned seen = 0;
    std::unique_lock lock(mutex_);
    while (true) {
        wake_.wait(lock, [&] { return stopping_ || generation_ != seen; });
        if (stopping_) return;
        seen = generation_;
        if (index >= static_cast<int>(bands_.size())) continue;
        const auto band = bands_[index];
        const auto* work = work_;
        lock.unlock();
        (*work)(band.first, band.second);
        lock.lock();
        if (--remaining_ == 0) done_.notify_one();
    }
}

}  // namespace kavro::platform
