/*
 * Runs small tasks on a BlockingPool and checks their results, the thread count and the shutdown.
 * spawn() returns a handle; wait() blocks until there is a value or an error text, and wait_for()
 * gives an empty optional when the time runs out first. Latches hold tasks at known points where
 * the order of events matters.
 */
#include "common/blocking_pool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <latch>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace scribolant {
namespace {

using namespace std::chrono_literals;

TEST(BlockingPool, HandsBackTheValueOrTheFailureAsText)
{
    BlockingPool pool;
    auto value = pool.spawn([] { return std::string("klaar"); });
    auto thrown = pool.spawn([]() -> int { throw std::runtime_error("kapot"); });
    auto nothing = pool.spawn([] {});
    // An int is not a std::exception and has no what(), so the error falls back to a fixed text.
    auto odd = pool.spawn([]() -> int { throw 7; });

    auto v = value.wait();
    ASSERT_TRUE(v);
    EXPECT_EQ(*v, "klaar");
    auto t = thrown.wait();
    ASSERT_FALSE(t);
    EXPECT_EQ(t.error(), "blocking task failed: kapot");
    EXPECT_TRUE(nothing.wait());
    auto o = odd.wait();
    ASSERT_FALSE(o);
    EXPECT_EQ(o.error(), "blocking task failed: unknown exception");
}

TEST(BlockingPool, TasksThatWaitForEachOtherAllRunAtOnce)
{
    // Eight tasks that each block until all eight have started: a pool that
    // ran them on fewer threads would never let wait() return.
    BlockingPool pool;
    constexpr int n = 8;
    std::latch all_started(n);
    std::vector<BlockingTask<int>> tasks;
    for (int i = 0; i < n; ++i)
        tasks.push_back(pool.spawn([&all_started, i] {
            all_started.arrive_and_wait();
            return i;
        }));
    for (int i = 0; i < n; ++i) {
        auto r = tasks[i].wait_for(60s);
        ASSERT_TRUE(r.has_value()) << "task " << i << " never ran";
        // Two steps: the first * opens the optional from wait_for(), the second the task's result.
        EXPECT_EQ(**r, i);
    }
}

TEST(BlockingPool, BeyondTheMaximumWorkWaitsItsTurn)
{
    BlockingPool pool({.max_threads = 1});
    std::latch release(1);
    auto first = pool.spawn([&] { release.wait(); return 1; });
    std::atomic<bool> second_ran{false};
    auto second = pool.spawn([&] { second_ran = true; return 2; });

    // The only thread is stuck in the first task, so the second cannot have started. A timed-out
    // wait_for() leaves the handle usable for the wait() below.
    EXPECT_FALSE(first.wait_for(50ms).has_value());
    EXPECT_FALSE(second_ran.load());
    EXPECT_EQ(pool.thread_count(), 1u);
    release.count_down();
    EXPECT_EQ(*first.wait(), 1);
    EXPECT_EQ(*second.wait(), 2);
}

TEST(BlockingPool, DestructionWaitsForQueuedWork)
{
    std::atomic<int> done{0};
    {
        // The handles are dropped, so only the pool's destructor can wait for the 20 tasks. The
        // counter is declared outside the block because tasks still use it during that destructor.
        BlockingPool pool({.max_threads = 2});
        for (int i = 0; i < 20; ++i)
            (void)pool.spawn([&] {
                std::this_thread::sleep_for(1ms);
                ++done;
            });
    }
    EXPECT_EQ(done.load(), 20);
}

TEST(BlockingPool, IdleThreadsEnd)
{
    BlockingPool pool({.max_threads = 4, .keep_alive = 20ms});
    ASSERT_TRUE(pool.spawn([] {}).wait());
    // Polled with a generous limit: only the end state matters.
    for (int i = 0; i < 3000 && pool.thread_count() != 0; ++i)
        std::this_thread::sleep_for(10ms);
    EXPECT_EQ(pool.thread_count(), 0u);
    // With no threads left, this spawn has to start a new one.
    auto again = pool.spawn([] { return 5; });
    EXPECT_EQ(*again.wait(), 5);
}

TEST(BlockingPool, TheProcessPoolIsOneObject)
{
    EXPECT_EQ(&blocking_pool(), &blocking_pool());
    EXPECT_EQ(*blocking_pool().spawn([] { return 3; }).wait(), 3);
}

} // namespace
} // namespace scribolant
