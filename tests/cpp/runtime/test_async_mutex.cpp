// The FIFO async mutex: order of waiters, cancelled waiters, exclusion.
#include <gtest/gtest.h>

#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/co_spawn.hpp>
#include <asio/post.hpp>
#include <asio/this_coro.hpp>
#include <atomic>
#include <vector>

#include "runtime/async_mutex.hpp"
#include "runtime/oneshot.hpp"
#include "runtime/runtime.hpp"
#include "runtime_test_support.hpp"

namespace {

// Queues waiters 0..n-1 behind a held lock, one at a time, so that each is
// in the queue before the next asks.
std::vector<rt::TaskHandle<void>> queue_waiters(ManualLoop& loop, rt::AsyncMutex& m, int n, std::vector<int>& order) {
    // The handles go back to the caller so that a test can abort waiter i as hs[i]. The tasks keep
    // references to m and order, so both must outlive them.
    std::vector<rt::TaskHandle<void>> hs;
    for (int i = 0; i < n; ++i) {
        // i is captured by value, since the loop has moved on by the time the body gets the lock.
        hs.push_back(loop.spawn([&m, &order, i]() -> asio::awaitable<void> {
            // The guard lives to the end of the body. Its destruction releases the lock and lets
            // the next waiter in.
            auto g = co_await m.lock();
            order.push_back(i);
        }));
        loop.settle();
    }
    return hs;
}

TEST(AsyncMutex, WaitersGetTheLockInTheOrderTheyAsked) {
    ManualLoop loop;
    rt::AsyncMutex m;
    auto holder = m.try_lock();
    ASSERT_TRUE(holder);
    std::vector<int> order;
    auto hs = queue_waiters(loop, m, 5, order);
    EXPECT_EQ(m.waiter_count(), 5u);
    EXPECT_TRUE(order.empty());
    EXPECT_FALSE(m.try_lock()) << "try_lock must not jump the queue";
    holder.unlock();
    // One settle is enough for all five: each waiter ends at once, and its guard hands the lock to
    // the next.
    loop.settle();
    EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3, 4}));
    EXPECT_FALSE(m.is_locked());
}

TEST(AsyncMutex, CancelledWaiterLeavesTheQueueWithoutTheLock) {
    ManualLoop loop;
    rt::AsyncMutex m;
    auto holder = m.try_lock();
    std::vector<int> order;
    auto hs = queue_waiters(loop, m, 5, order);
    // One waiter leaves from the middle and one from the head of the queue. Of 0 to 4 that leaves
    // 1, 3 and 4, still in their old order.
    hs[2].abort();
    hs[0].abort();
    loop.settle();
    EXPECT_EQ(m.waiter_count(), 3u);
    EXPECT_TRUE(m.is_locked()) << "still the holder's";
    holder.unlock();
    loop.settle();
    EXPECT_EQ(order, (std::vector<int>{1, 3, 4}));
    EXPECT_FALSE(m.is_locked()) << "no wake-up may be lost to a cancelled waiter";
}

TEST(AsyncMutex, WaiterCancelledRightAfterItWasGrantedPassesTheLockOn) {
    ManualLoop loop;
    rt::AsyncMutex m;
    auto holder = m.try_lock();
    // never_tx is kept alive on purpose. Dropping it would close the channel and end a's recv, and
    // then the cancellation would not be what ends a.
    auto [never_tx, never_rx] = rt::oneshot<int>();
    bool a_got_lock = false;
    bool a_ended = false;
    asio::cancellation_signal cancel_a;
    // Spawned through asio directly, so the test holds the cancellation signal and can emit it at
    // an exact point. No settle may come between the unlock and the emit below, or a would run
    // first.
    asio::co_spawn(
        loop.ctx,
        [&]() -> asio::awaitable<void> {
            auto g = co_await m.lock();
            a_got_lock = true;
            co_await never_rx.recv();  // the cancellation unwinds here at the latest, releasing g
        },
        asio::bind_cancellation_slot(cancel_a.slot(), [&](std::exception_ptr) { a_ended = true; }));
    loop.settle();
    bool b_got_lock = false;
    auto b = loop.spawn([&]() -> asio::awaitable<void> {
        auto g = co_await m.lock();
        b_got_lock = true;
    });
    loop.settle();
    holder.unlock();                                   // the lock passes to a; its resumption is queued
    cancel_a.emit(asio::cancellation_type::terminal);  // a is cancelled before it has run
    loop.settle();
    EXPECT_TRUE(a_ended);
    EXPECT_TRUE(a_got_lock) << "the lock was a's already: it gets the guard";
    EXPECT_TRUE(b_got_lock) << "a's guard must pass the lock on";
    EXPECT_FALSE(m.is_locked());
}

TEST(AsyncMutex, ExcludesAcrossWorkerThreads) {
    rt::Runtime runtime(rt::RuntimeOptions{.worker_threads = 4});
    rt::AsyncMutex m;
    int counter = 0;  // deliberately not atomic: the lock protects it
    // fetch_add returns the count before the addition, so anything but 0 means another task was
    // already inside.
    std::atomic<int> inside{0};
    std::atomic<bool> overlap{false};
    std::vector<rt::TaskHandle<void>> hs;
    for (int t = 0; t < 8; ++t) {
        hs.push_back(runtime.spawn([&]() -> asio::awaitable<void> {
            for (int i = 0; i < 200; ++i) {
                auto g = co_await m.lock();
                if (inside.fetch_add(1) != 0) overlap = true;
                // The read and the write are split around a yield. Two holders at once would read
                // the same value, and one of their increments would be lost from the total.
                const int seen = counter;
                co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);  // yield while holding it
                counter = seen + 1;
                // Must come before g is destroyed at the end of the iteration. Otherwise the next
                // holder could still find 1 here and report an overlap that never happened.
                inside.fetch_sub(1);
            }
        }));
    }
    // Joining first makes counter readable from this thread, and keeps the captured locals alive
    // while tasks use them.
    for (auto& h : hs) {
        auto r = join_within(h, 5000ms);
        ASSERT_TRUE(r && r->ok());
    }
    EXPECT_FALSE(overlap);
    EXPECT_EQ(counter, 8 * 200);
}

}  // namespace
