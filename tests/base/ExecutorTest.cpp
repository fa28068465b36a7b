#include <gtest/gtest.h>
#include <signal.h>

#include <atomic>
#include <chrono>
#include <future>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <utility>
#include <vector>

#include "base/RunLoop.h"
#include "base/ThreadPoolExecutor.h"
#include "support/ManualExecutor.h"

namespace kavro::test {
namespace {

TEST(ManualExecutorTest, RunsTimersInDueOrderAndPostsInPostingOrder) {
    ManualExecutor executor;
    std::vector<std::string> order;
    double start = executor.clock().uptime();
    std::vector<double> seenAt;
    executor.postAfter(0.5, [&] {
        order.push_back("t0.5");
        seenAt.push_back(executor.clock().uptime() - start);
    });
    executor.postAfter(0.2, [&] {
        order.push_back("t0.2");
        seenAt.push_back(executor.clock().uptime() - start);
    });
    executor.post([&] { order.push_back("p1"); });
    executor.postAfter(0.2, [&] { order.push_back("t0.2b"); });
    executor.post([&] { order.push_back("p2"); });

    executor.runPending();
    EXPECT_EQ(order, (std::vector<std::string>{"p1", "p2"}));

    executor.advance(0.3);
    EXPECT_EQ(order, (std::vector<std::string>{"p1", "p2", "t0.2", "t0.2b"}));
    EXPECT_NEAR(executor.clock().uptime() - start, 0.3, 1e-9);

    executor.advance(1.0);
    EXPECT_EQ(order.back(), "t0.5");
    ASSERT_EQ(seenAt.size(), 2u);
    EXPECT_NEAR(seenAt[0], 0.2, 1e-9);  // the clock stands at each task's due time
    EXPECT_NEAR(seenAt[1], 0.5, 1e-9);
}

TEST(ManualExecutorTest, TimersPostedByTasksAreScheduledFromTheirOwnTime) {
    ManualExecutor executor;
    std::vector<double> fired;
    double start = executor.clock().uptime();
    executor.postAfter(1.0, [&] {
        fired.push_back(executor.clock().uptime() - start);
        executor.postAfter(1.0, [&] { fired.push_back(executor.clock().uptime() - start); });
    });
    executor.advance(5.0);
    EXPECT_EQ(fired, (std::vector<double>{1.0, 2.0}));
}

TEST(ManualExecutorTest, CancelledTimersNeverRun) {
    ManualExecutor executor;
    int runs = 0;
    TimerHandle handle = executor.postAfter(1.0, [&] { ++runs; });
    TimerHandle other = executor.postAfter(0.5, [&] { handle.cancel(); });
    EXPECT_TRUE(handle.isValid());
    executor.advance(2.0);
    EXPECT_EQ(runs, 0);
    EXPECT_FALSE(handle.isValid());
    EXPECT_TRUE(TimerHandle().isCancelled());
}

TEST(ManualExecutorTest, RepeatingTimerFiresEveryIntervalUntilCancelled) {
    auto executor = std::make_shared<ManualExecutor>();
    std::vector<double> fired;
    double start = executor->clock().uptime();
    TimerHandle handle =
        executor->postRepeating(0.5, [&] { fired.push_back(executor->clock().uptime() - start); });
    executor->advance(1.6);
    EXPECT_EQ(fired, (std::vector<double>{0.5, 1.0, 1.5}));
    handle.cancel();
    executor->advance(5.0);
    EXPECT_EQ(fired.size(), 3u);
    EXPECT_EQ(executor->pendingCount(), 0u);

    // The timer reaches its executor only weakly, so one that nothing owns cannot take it.
    ManualExecutor unowned;
    EXPECT_THROW(unowned.postRepeating(0.5, [] {}), std::logic_error);
}

// Sets a promise when destroyed: the repeating task it rides in was let go.
struct ReleaseSignal {
    explicit ReleaseSignal(std::promise<void>& released) : released(&released) {}
    ReleaseSignal(ReleaseSignal&& other) noexcept : released(std::exchange(other.released, nullptr)) {}
    ReleaseSignal(const ReleaseSignal& other) = delete;
    ~ReleaseSignal() {
        if (released) released->set_value();
    }
    std::promise<void>* released;
};

TEST(SerialQueueTest, ARepeatingTimerEndsWhenItsTaskReleasesTheQueue) {
    auto queue = std::make_shared<SerialQueue>("repeat-release");
    auto holder = std::make_shared<std::shared_ptr<SerialQueue>>(queue);
    std::promise<void> released;
    std::atomic<int> runs{0};
    auto signal = std::make_shared<ReleaseSignal>(released);
    // Not cancelled: the owner goes away from inside the timer, as an owner held weakly by its task does.
    queue->postRepeating(0.01, [holder, signal, &runs] {
        ++runs;
        holder->reset();
    });
    queue.reset();
    signal.reset();
    ASSERT_EQ(released.get_future().wait_for(std::chrono::seconds(10)), std::future_status::ready);
    EXPECT_EQ(runs.load(), 1);
}

TEST(SerialQueueTest, RunsTasksInOrderOnItsOwnNamedThread) {
    SerialQueue queue("com.kavro.test.serial");
    std::vector<int> order;
    std::string name;
    bool current = false;
    for (int i = 0; i < 100; ++i) queue.post([&, i] { order.push_back(i); });
    queue.sync([&] {
        char buffer[32] = {};
        pthread_getname_np(pthread_self(), buffer, sizeof buffer);
        name = buffer;
        current = queue.isCurrent();
    });
    ASSERT_EQ(order.size(), 100u);
    for (int i = 0; i < 100; ++i) EXPECT_EQ(order[i], i);
    EXPECT_EQ(name, "kavro.test.seri");
    EXPECT_TRUE(current);
    EXPECT_FALSE(queue.isCurrent());
}

TEST(SerialQueueTest, SyncFromAnotherQueueAndInlineOnItself) {
    SerialQueue first("first");
    SerialQueue second("second");
    std::atomic<int> value{0};
    first.sync([&] {
        second.sync([&] { value = 1; });
        first.sync([&] { value = value + 1; });  // on itself: runs inline instead of deadlocking
    });
    EXPECT_EQ(value.load(), 2);
}

TEST(SerialQueueTest, TimersFireInDueOrderAndCancelledOnesNeverRun) {
    SerialQueue queue("timers");
    std::mutex mutex;
    std::vector<int> order;
    std::promise<void> done;
    auto record = [&](int value) {
        std::lock_guard lock(mutex);
        order.push_back(value);
    };
    // Armed and cancelled on the queue itself, so no timer can fire before the cancel, and
    // fifths of a second apart, so a thread held up between two posts does not swap them.
    queue.sync([&] {
        queue.postAfter(0.6, [&] {
            record(3);
            done.set_value();
        });
        queue.postAfter(0.2, [&] { record(1); });
        TimerHandle cancelled = queue.postAfter(0.4, [&] { record(99); });
        queue.postAfter(0.4, [&] { record(2); });
        cancelled.cancel();
    });
    done.get_future().wait();
    EXPECT_EQ(order, (std::vector<int>{1, 2, 3}));
}

TEST(SerialQueueTest, StopsCleanlyWithWorkPending) {
    std::atomic<int> ran{0};
    auto queue = std::make_unique<SerialQueue>("stopping");
    std::promise<void> started;
    std::promise<void> release;
    auto releaseFuture = release.get_future().share();
    queue->post([&, releaseFuture] {
        started.set_value();
        releaseFuture.wait();
        ++ran;
    });
    for (int i = 0; i < 10; ++i) queue->post([&] { ++ran; });
    queue->postAfter(60, [&] { ++ran; });
    started.get_future().wait();

    bool syncRan = true;
    std::thread syncer([&] { syncRan = queue->sync([&] { ++ran; }); });
    while (queue->pendingCount() < 12) std::this_thread::yield();
    std::thread stopper([&] { queue->stop(); });
    while (!queue->isStopped()) std::this_thread::yield();
    syncer.join();  // its dropped task releases the waiter instead of leaving it hanging
    EXPECT_FALSE(syncRan);
    release.set_value();
    stopper.join();
    EXPECT_EQ(ran.load(), 1);  // the running task finished; pending ones were dropped
    EXPECT_TRUE(queue->isStopped());
    queue->post([&] { ++ran; });
    EXPECT_FALSE(queue->sync([&] { ++ran; }));
    queue.reset();
    EXPECT_EQ(ran.load(), 1);
}

TEST(SerialQueueTest, MayBeReleasedByItsOwnTask) {
    auto queue = std::make_shared<SerialQueue>("self-release");
    std::promise<void> done;
    SerialQueue* raw = queue.get();
    raw->post([queue = std::move(queue), &done]() mutable {
        queue.reset();  // last reference: destroyed on its own thread
        done.set_value();
    });
    EXPECT_EQ(done.get_future().wait_for(std::chrono::seconds(5)), std::future_status::ready);
}

TEST(ConcurrentQueueTest, RunsTasksInParallel) {
    ConcurrentQueue queue("pool", 4);
    std::atomic<int> inside{0};
    std::atomic<int> peak{0};
    std::vector<std::promise<void>> done(4);
    std::promise<void> gate;
    auto gateFuture = gate.get_future().share();
    for (int i = 0; i < 4; ++i) {
        queue.post([&, i, gateFuture] {
            int now = ++inside;
            int seen = peak.load();
            while (now > seen && !peak.compare_exchange_weak(seen, now)) {
            }
            if (now == 4) gate.set_value();
            gateFuture.wait_for(std::chrono::seconds(5));
            --inside;
            done[i].set_value();
        });
    }
    for (auto& promise : done) promise.get_future().wait();
    EXPECT_EQ(peak.load(), 4);
}

TEST(RunLoopTest, RunsPostedWorkUntilQuit) {
    RunLoop loop;
    std::vector<int> order;
    loop.post([&] { order.push_back(1); });
    loop.postAfter(0.01, [&] {
        order.push_back(3);
        EXPECT_TRUE(loop.isCurrent());
        loop.quit();
    });
    loop.post([&] { order.push_back(2); });
    std::thread poster([&] { loop.post([&] {}); });
    EXPECT_EQ(loop.run(), 0);
    poster.join();
    EXPECT_EQ(order, (std::vector<int>{1, 2, 3}));
    EXPECT_FALSE(loop.isCurrent());
}

TEST(RunLoopTest, TerminationSignalEndsTheLoopUnlessTheHandlerKeepsIt) {
    // Thread-directed, so only this (blocked) thread sees it; the loop reads it from its signalfd.
    sigset_t set, old;
    sigemptyset(&set);
    sigaddset(&set, SIGTERM);
    sigaddset(&set, SIGINT);
    pthread_sigmask(SIG_BLOCK, &set, &old);
    {
        RunLoop loop;
        int handled = 0;
        loop.setSignalHandler([&](int signo) {
            ++handled;
            return signo == SIGINT;  // keep running on SIGINT, end on SIGTERM
        });
        loop.post([] { pthread_kill(pthread_self(), SIGINT); });
        loop.postAfter(0.01, [] { pthread_kill(pthread_self(), SIGTERM); });
        EXPECT_EQ(loop.run(), SIGTERM);
        EXPECT_EQ(handled, 2);
    }
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
}

}  // namespace
}  // namespace kavro::test
