/*
 * Runs work on a pool of threads through run(), which is expected to call a function with the
 * indices 0 to n - 1 and return once the calls are done. The work marks atomics or a CallCounter
 * that the test reads after run() returns, so a skipped, repeated or unfinished index shows in the
 * totals. Other cases throw from the work or from the caller's periodic callback and expect run()
 * to rethrow. Work writes to a plain int or vector without a lock only where the pool has one
 * worker.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "core/thread_pool.h"

namespace Sprell {
namespace {

// Counts calls per index; a slot that is not exactly 1 afterwards was skipped or repeated.
struct CallCounter {
    // The counts start at zero and the vector is sized once; atomics can't be copied or moved, so
    // it could not grow later.
    explicit CallCounter(int n) : counts(static_cast<std::size_t>(n)) {}
    void hit(int i) { counts[static_cast<std::size_t>(i)].fetch_add(1); }
    std::vector<std::atomic<int>> counts;
};

TEST(ThreadPool, ReportsItsWorkerCount) {
    ThreadPool pool(3);
    EXPECT_EQ(pool.worker_count(), 3u);
}

TEST(ThreadPool, UnusedPoolShutsDownCleanly) {
    auto pool = std::make_unique<ThreadPool>(8);
    EXPECT_EQ(pool->worker_count(), 8u);
    EXPECT_NO_THROW(pool.reset());
    EXPECT_EQ(pool, nullptr);
}

class ThreadPoolEmptyRange : public ::testing::TestWithParam<int> {};

TEST_P(ThreadPoolEmptyRange, NeverCallsTheFunction) {
    ThreadPool pool(4);
    std::atomic<int> calls{0};
    // Counts of 0 and -3 leave no index to call, so run() must return without waiting for a call
    // to finish.
    pool.run(GetParam(), [&](int) { calls.fetch_add(1); });
    EXPECT_EQ(calls.load(), 0);
}

INSTANTIATE_TEST_SUITE_P(NonPositiveCounts, ThreadPoolEmptyRange, ::testing::Values(0, -3));

class ThreadPoolCoverage : public ::testing::TestWithParam<std::tuple<unsigned, int>> {};

TEST_P(ThreadPoolCoverage, CallsEveryIndexExactlyOnceOffTheCallingThread) {
    const auto [workers, n] = GetParam();
    ThreadPool pool(workers);
    CallCounter counter(n);
    std::atomic<int> finished{0};
    std::mutex ids_mutex;
    std::set<std::thread::id> ids;
    pool.run(n, [&](int i) {
        // A failed ASSERT in a lambda returns from that call only, not from the test. An
        // out-of-range index therefore never reaches counter.hit(), which would write outside the
        // vector.
        ASSERT_GE(i, 0);
        ASSERT_LT(i, n);
        {
            std::lock_guard<std::mutex> lock(ids_mutex);
            ids.insert(std::this_thread::get_id());
        }
        // Give the other workers a chance to run, so an early return from run() shows.
        std::this_thread::yield();
        counter.hit(i);
        finished.fetch_add(1);
    });
    // Each call counts itself as its last act, so a run() that returned before the final call
    // ended could leave this below n.
    EXPECT_EQ(finished.load(), n);
    for (int i = 0; i < n; ++i) {
        EXPECT_EQ(counter.counts[static_cast<std::size_t>(i)].load(), 1) << "index " << i;
    }
    EXPECT_EQ(ids.count(std::this_thread::get_id()), 0u);
    // Only an upper bound holds, as one worker may take many indices: 8 workers with n = 3 allow
    // at most 3 ids, 4 workers with n = 1000 at most 4.
    EXPECT_LE(ids.size(), std::min<std::size_t>(workers, static_cast<std::size_t>(n)));
}

INSTANTIATE_TEST_SUITE_P(WorkersAndCounts, ThreadPoolCoverage,
                         ::testing::Combine(::testing::Values(1u, 4u, 8u),
                                            ::testing::Values(3, 1000)));

TEST(ThreadPool, SingleWorkerRunsIndicesInOrderAndEveryRunStartsAtZero) {
    ThreadPool pool(1);
    std::vector<int> order;  // one worker: no concurrent access
    pool.run(6, [&](int i) { order.push_back(i); });
    EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3, 4, 5}));
    order.clear();
    pool.run(3, [&](int i) { order.push_back(i); });
    EXPECT_EQ(order, (std::vector<int>{0, 1, 2}));
}

TEST(ThreadPool, ConsecutiveRunsEachCoverTheirWholeRange) {
    ThreadPool pool(4);
    // The shorter run comes second, so an index or count left over from the run of 50 would show
    // in the run of 7.
    for (int n : {50, 7}) {
        CallCounter counter(n);
        pool.run(n, [&](int i) { counter.hit(i); });
        for (int i = 0; i < n; ++i) {
            EXPECT_EQ(counter.counts[static_cast<std::size_t>(i)].load(), 1)
                << "run of " << n << ", index " << i;
        }
    }
}

class ThreadPoolThrowing : public ::testing::TestWithParam<unsigned> {};

TEST_P(ThreadPoolThrowing, RethrowsAfterTheOtherIndicesAndStaysUsable) {
    ThreadPool pool(GetParam());
    constexpr int kCount = 100;
    CallCounter counter(kCount);
    bool caught = false;
    try {
        pool.run(kCount, [&](int i) {
            // Counted before the throw, so index 37 also reads 1 below; the other 99 must still be
            // called although one failed.
            counter.hit(i);
            if (i == 37) {
                throw std::runtime_error("failed at 37");
            }
        });
    } catch (const std::runtime_error& error) {
        caught = true;
        EXPECT_STREQ(error.what(), "failed at 37");
    }
    EXPECT_TRUE(caught);
    for (int i = 0; i < kCount; ++i) {
        EXPECT_EQ(counter.counts[static_cast<std::size_t>(i)].load(), 1) << "index " << i;
    }

    CallCounter again(10);
    EXPECT_NO_THROW(pool.run(10, [&](int i) { again.hit(i); }));
    for (int i = 0; i < 10; ++i) {
        EXPECT_EQ(again.counts[static_cast<std::size_t>(i)].load(), 1) << "index " << i;
    }
}

INSTANTIATE_TEST_SUITE_P(Workers, ThreadPoolThrowing, ::testing::Values(1u, 4u));

TEST(ThreadPool, SingleWorkerRethrowsTheFirstException) {
    ThreadPool pool(1);
    int calls = 0;
    try {
        pool.run(8, [&](int i) {
            ++calls;
            // Both 3 and 5 throw, but run() can rethrow just one. With a single worker 3 comes
            // first, and the calls must still go on to index 7.
            if (i == 3 || i == 5) {
                throw std::runtime_error("index " + std::to_string(i));
            }
        });
        ADD_FAILURE() << "run did not rethrow";
    } catch (const std::runtime_error& error) {
        EXPECT_STREQ(error.what(), "index 3");
    }
    EXPECT_EQ(calls, 8);
}

TEST(ThreadPool, WaitingCallerIsCalledBackOnItsOwnThreadUntilTheWorkIsDone) {
    ThreadPool pool(2);
    const std::thread::id caller = std::this_thread::get_id();
    std::atomic<bool> release{false};
    std::atomic<int> ticks{0};
    std::atomic<int> finished{0};
    // The work waits for the caller's callback, so the callback must run while work is pending.
    pool.run(
        4,
        [&](int) {
            // Both workers can be held here at once, so nothing finishes until the caller's thread
            // sets release.
            while (!release.load()) {
                std::this_thread::yield();
            }
            finished.fetch_add(1);
        },
        [&] {
            EXPECT_EQ(std::this_thread::get_id(), caller);
            // Until the first callback releases it, no work can finish; later ones may see some.
            // Read before the release: once released, the workers may finish at once.
            if (!release.load()) {
                EXPECT_EQ(finished.load(), 0);
                release.store(true);
            }
            ticks.fetch_add(1);
        },
        std::chrono::milliseconds(1));
    EXPECT_EQ(finished.load(), 4);
    EXPECT_GE(ticks.load(), 1);
}

TEST(ThreadPool, CallbackErrorIsRethrownOnceTheWorkIsDone) {
    ThreadPool pool(2);
    std::atomic<bool> release{false};
    CallCounter counter(6);
    try {
        pool.run(
            6,
            [&](int i) {
                while (!release.load()) {
                    std::this_thread::yield();
                }
                counter.hit(i);
            },
            [&] {
                // Must come before the throw: the workers spin until release is set, so a run()
                // that waits for them would never return.
                release = true;
                throw std::runtime_error("from the callback");
            },
            std::chrono::milliseconds(1));
        ADD_FAILURE() << "run did not rethrow";
    } catch (const std::runtime_error& error) {
        EXPECT_STREQ(error.what(), "from the callback");
    }
    // An error in the callback must not cut the work short: the six indices are still called once
    // each.
    for (int i = 0; i < 6; ++i) {
        EXPECT_EQ(counter.counts[static_cast<std::size_t>(i)].load(), 1) << "index " << i;
    }
}

}  // namespace
}  // namespace Sprell
