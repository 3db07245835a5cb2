#include "base/parallel/thread_pool.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <stdexcept>
#include <thread>
#include <vector>

namespace aerial {
namespace {

// Every index once, every lane used by one call at a time, for pools of several sizes and jobs
// smaller and larger than the pool.
TEST(ThreadPool, EveryIndexOnceAndNoLaneTwiceAtATime) {
    for (int threads : {1, 2, 5, 16}) {
        ThreadPool pool(threads);
        ASSERT_EQ(pool.size(), threads);
        for (int count : {0, 1, 3, 64, 1000}) {
            SCOPED_TRACE(::testing::Message() << threads << " threads, " << count << " indices");
            std::vector<std::atomic<int>> calls(static_cast<std::size_t>(count));
            std::vector<std::atomic<int>> inLane(static_cast<std::size_t>(threads));
            std::atomic<bool> overlap{false};
            pool.forEach(count, [&](int index, int lane) {
                ASSERT_GE(lane, 0);
                ASSERT_LT(lane, threads);
                if (inLane[static_cast<std::size_t>(lane)].fetch_add(1) != 0) {
                    overlap = true;
                }
                calls[static_cast<std::size_t>(index)].fetch_add(1);
                std::this_thread::yield();
                inLane[static_cast<std::size_t>(lane)].fetch_sub(1);
            });
            EXPECT_FALSE(overlap);
            for (int k = 0; k < count; ++k) {
                ASSERT_EQ(calls[static_cast<std::size_t>(k)].load(), 1) << k;
            }
        }
    }
}

// A job from inside a task runs inline on that thread, in index order, with lane 0: it neither
// waits for the busy lanes nor takes one.
TEST(ThreadPool, NestedJobRunsInlineInOrder) {
    ThreadPool pool(4);
    std::vector<std::vector<int>> seen(8);
    pool.forEach(8, [&](int outer, int) {
        const std::thread::id self = std::this_thread::get_id();
        pool.forEach(5, [&](int inner, int lane) {
            EXPECT_EQ(std::this_thread::get_id(), self);
            EXPECT_EQ(lane, 0);
            seen[static_cast<std::size_t>(outer)].push_back(inner);
        });
    });
    for (const std::vector<int>& order : seen) {
        EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3, 4}));
    }
}

// Two threads sharing one pool both get all their indices done.
TEST(ThreadPool, TwoCallersShareOnePool) {
    ThreadPool pool(3);
    std::atomic<long> sums[2] = {0, 0};
    auto caller = [&](int t) {
        for (int round = 0; round < 200; ++round) {
            pool.forEach(10, [&](int index, int) { sums[t] += index + 1; });
        }
    };
    std::thread a(caller, 0);
    std::thread b(caller, 1);
    a.join();
    b.join();
    EXPECT_EQ(sums[0].load(), 200L * 55);
    EXPECT_EQ(sums[1].load(), 200L * 55);
}

// A task's exception reaches the caller once every started call has ended; the pool stays
// usable.
TEST(ThreadPool, ExceptionReachesTheCaller) {
    ThreadPool pool(4);
    std::atomic<int> running{0};
    EXPECT_THROW(pool.forEach(100,
                              [&](int index, int) {
                                  ++running;
                                  std::this_thread::yield();
                                  --running;
                                  if (index == 7) {
                                      throw std::runtime_error("task 7");
                                  }
                              }),
                 std::runtime_error);
    EXPECT_EQ(running.load(), 0);
    std::atomic<int> calls{0};
    pool.forEach(50, [&](int, int) { ++calls; });
    EXPECT_EQ(calls.load(), 50);
}

TEST(ThreadPool, ForEachIndexWithoutPoolRunsInOrderOnLaneZero) {
    std::vector<int> order;
    forEachIndex(nullptr, 4, [&](int index, int lane) {
        EXPECT_EQ(lane, 0);
        order.push_back(index);
    });
    EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3}));
    EXPECT_EQ(laneCount(nullptr), 1);
    EXPECT_GE(hardwareThreadCount(), 1);
}

// An interruption check on the calling thread stops a job between its parts: the caller's poll
// says stop, every lane (and a nested job a worker starts) throws at its next point, the
// indices not started are skipped, and Interrupted reaches the caller. Without a check, and
// after it is gone, nothing changes.
TEST(ThreadPool, AnInterruptionStopsEveryLaneAtItsNextPoint) {
    for (int threads : {1, 4}) {
        SCOPED_TRACE(::testing::Message() << threads << " threads");
        ThreadPool pool(threads);
        std::atomic<int> calls{0};
        std::atomic<int> polls{0};
        bool interrupted = false;
        {
            const InterruptCheck check([&] { return polls.fetch_add(1) >= 2; },
                                       std::chrono::milliseconds(0));
            try {
                pool.forEach(10000, [&](int, int) {
                    calls.fetch_add(1);
                    // A nested loop, as a stage inside a sweep's run: it follows the check too.
                    parallelFor(4, 1, [&](std::size_t) { interruptionPoint(); });
                    std::this_thread::sleep_for(std::chrono::microseconds(50));
                });
            } catch (const Interrupted&) {
                interrupted = true;
            }
            EXPECT_TRUE(check.raised());
        }
        EXPECT_TRUE(interrupted);
        EXPECT_LT(calls.load(), 100);
        calls = 0;
        pool.forEach(200, [&](int, int) { calls.fetch_add(1); });
        EXPECT_EQ(calls.load(), 200);
        EXPECT_NO_THROW(interruptionPoint());
    }
}

}  // namespace
}  // namespace aerial
