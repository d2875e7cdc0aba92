/*
 * Exercises CancelToken as a one-way flag: once cancel() has run, wait() answers true and
 * raise_if_cancelled() throws, on whichever thread asks and however often. The first test takes
 * one token from clear to set on a single thread, so the order of its checks matters. The other
 * two share a token by reference between threads, count outcomes in an atomic and read the count
 * only after joining the threads.
 */
#include "velqora/base/task_runner.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <latch>
#include <limits>
#include <thread>
#include <vector>

namespace velqora {
namespace {

TEST(CancelToken, StartsClearedAndStaysSet) {
    CancelToken token;
    EXPECT_FALSE(token.cancelled());
    EXPECT_NO_THROW(token.raise_if_cancelled());
    EXPECT_FALSE(token.wait(0));
    EXPECT_FALSE(token.wait(-1));
    EXPECT_FALSE(token.wait(std::nan("")));
    EXPECT_FALSE(token.wait(0.001));  // the time-out path
    token.cancel();
    token.cancel();  // again: harmless
    EXPECT_TRUE(token.cancelled());
    EXPECT_TRUE(token.wait(0));
    EXPECT_TRUE(token.wait(-1));
    EXPECT_TRUE(token.wait(std::numeric_limits<double>::infinity()));
    // Far beyond the roughly 9.2e9 seconds that a signed 64-bit nanosecond count can hold, so a
    // huge time-out must not hide that the token is set.
    EXPECT_TRUE(token.wait(1e30));
    EXPECT_THROW(token.raise_if_cancelled(), OperationCancelled);
    EXPECT_THROW(token.raise_if_cancelled(), OperationCancelled);
}

TEST(CancelToken, EveryWaiterWakesWhenAnotherThreadCancels) {
    CancelToken token;
    constexpr int WAITERS = 8;
    std::latch started(WAITERS);
    std::atomic<int> woke_set{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < WAITERS; ++i) {
        // Waits that would outlast any test run: only the cancellation can end them.
        const double seconds = i % 2 == 0 ? 1e9 : std::numeric_limits<double>::infinity();
        threads.emplace_back([&, seconds] {
            started.count_down();
            if (token.wait(seconds)) woke_set.fetch_add(1);
        });
    }
    // The latch shows that each thread has started, not that it is already inside wait(): one that
    // arrives after cancel() must get true as well.
    started.wait();
    std::thread canceller([&] { token.cancel(); });
    canceller.join();
    for (auto& t : threads) t.join();
    EXPECT_EQ(woke_set.load(), WAITERS);
}

TEST(CancelToken, RaisesInEveryThreadAfterCancel) {
    CancelToken token;
    std::thread([&] { token.cancel(); }).join();
    constexpr int THREADS = 6;
    std::atomic<int> raised{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < THREADS; ++i) {
        threads.emplace_back([&] {
            for (int k = 0; k < 3; ++k) {
                try {
                    token.raise_if_cancelled();
                } catch (const OperationCancelled&) {
                    raised.fetch_add(1);
                }
            }
        });
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(raised.load(), THREADS * 3);
}

}  // namespace
}  // namespace velqora
