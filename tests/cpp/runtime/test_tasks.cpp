// Task handles: abort, join, dropped handles and the body's exceptions.
#include <gtest/gtest.h>

#include <functional>
#include <future>
#include <latch>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "log_capture.hpp"
#include "runtime/async_mutex.hpp"
#include "runtime/bounded_queue.hpp"
#include "runtime/broadcast.hpp"
#include "runtime/oneshot.hpp"
#include "runtime/runtime.hpp"
#include "runtime_test_support.hpp"

namespace {

using corvane::log::Level;

// Everything a task can wait on, each wait one that never ends by itself.
struct Waits {
    // Both ends of each channel are kept here, so a receive cannot end merely because its sender
    // has gone.
    rt::QueueSender<int> queue_tx;
    rt::QueueReceiver<int> queue_rx;
    rt::OneshotSender<int> oneshot_tx;
    rt::OneshotReceiver<int> oneshot_rx;
    rt::AsyncMutex mutex;
    // Declared after the mutex so that it is destroyed first and gives up the lock while the mutex
    // still exists. Until then a lock() in a test case has to wait.
    rt::AsyncMutexGuard held;
    rt::BroadcastSender<int> bcast{4};
    // The initializer subscribes to bcast, so bcast has to stay declared above this member.
    rt::BroadcastReceiver<int> bcast_rx = bcast.subscribe();
    rt::TaskHandle<void> endless;
    std::latch& job_release;

    Waits(rt::Runtime& runtime, std::latch& release) : job_release(release) {
        std::tie(queue_tx, queue_rx) = rt::bounded_queue<int>(4);
        std::tie(oneshot_tx, oneshot_rx) = rt::oneshot<int>();
        held = mutex.try_lock();
        endless = runtime.spawn(rt::sleep_for(1h));
    }
    // Runs before the runtime goes, because the test declares its Waits after the runtime, and
    // runs on an early return from a failed ASSERT too. The blocking job sits in a plain latch
    // wait that no cancellation can interrupt, so only this count_down lets its pool thread
    // finish.
    ~Waits() {
        endless.abort();
        job_release.count_down();
    }
};

// Each case starts a task, lets it reach its wait, aborts it, and then uses a weak pointer to see
// whether the locals and captures of the body were destroyed. All cases share one Waits, so a
// cancelled wait that damaged its primitive would also show in later cases or in the checks after
// the loop.
TEST(TaskAbort, RunsDestructorsWhateverTheTaskWaitsOn) {
    std::latch job_release(1);  // outlives the runtime, whose pool runs the job
    rt::Runtime runtime(rt::RuntimeOptions{.worker_threads = 2});
    Waits w(runtime, job_release);
    struct Case {
        const char* name;
        std::function<asio::awaitable<void>()> wait;
    };
    const std::vector<Case> cases = {
        {"sleep", [] { return rt::sleep_for(1h); }},
        {"queue recv", [&]() -> asio::awaitable<void> { co_await w.queue_rx.recv(); }},
        {"oneshot recv", [&]() -> asio::awaitable<void> { co_await w.oneshot_rx.recv(); }},
        {"mutex lock", [&]() -> asio::awaitable<void> { co_await w.mutex.lock(); }},
        {"broadcast recv", [&]() -> asio::awaitable<void> { co_await w.bcast_rx.recv(); }},
        {"join", [&]() -> asio::awaitable<void> { co_await w.endless.join(); }},
        {"with_timeout", [&]() -> asio::awaitable<void> { co_await rt::with_timeout(w.queue_rx.recv(), 1h); }},
        {"blocking job", [&]() -> asio::awaitable<void> {
             co_await rt::runtime_spawn_blocking([&] { w.job_release.wait(); });
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto token = std::make_shared<int>(0);
        std::weak_ptr<int> watch = token;
        std::latch waiting(1);
        // The token is moved in, which leaves the test with only the weak pointer. From here the
        // strong references are the closure's capture and the copy named keep.
        auto h = runtime.spawn([&, token = std::move(token)]() -> asio::awaitable<void> {
            auto keep = token;  // a local of the body, destroyed by the unwinding
            waiting.count_down();
            co_await c.wait();
            ADD_FAILURE() << "the wait ended by itself";
        });
        // Makes sure the body has begun before the abort; otherwise the task could be ended
        // without ever running, and there would be no locals to unwind. The abort may still land
        // just before the wait suspends, and must end the task then as well.
        waiting.wait();
        h.abort();
        auto r = join_within(h);
        ASSERT_TRUE(r) << "the abort did not end the task";
        EXPECT_TRUE(r->is_aborted());
        EXPECT_EQ(r->error().message(), "task was aborted");
        h = {};  // the factory (and its capture) goes with the task's frame
        EXPECT_TRUE(watch.expired());
    }
    // The waits that were cancelled left their primitives as they were.
    EXPECT_EQ(w.queue_tx.try_send(1), rt::SendStatus::Sent);
    // Getting the 1 back shows that neither cancelled receive on this queue, the plain one or the
    // one under with_timeout, is still registered to swallow the next value.
    EXPECT_EQ(w.queue_rx.try_recv(), 1);
    // The lock is still held at this point, so a count of zero means the cancelled lock() took
    // itself out of the line.
    EXPECT_EQ(w.mutex.waiter_count(), 0u);
}

// The loop runs only when settled, so the test decides exactly where the abort falls. In the third
// case the first settle takes the body to co_return 42, the two aborts change nothing, and the
// join still yields 42.
TEST(TaskAbort, JoinAfterAbortCompletes) {
    struct Case {
        const char* name;
        bool settle_first;   // let the task run before the abort
        bool ends_by_itself; // the body returns without waiting
        bool expect_aborted;
    };
    const std::vector<Case> cases = {
        {"aborted before it started", false, false, true},
        {"aborted while waiting", true, false, true},
        {"aborted after it finished", true, true, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ManualLoop loop;
        auto [tx, rx] = rt::oneshot<int>();
        bool started = false;
        auto h = loop.spawn([&, ends = c.ends_by_itself]() -> asio::awaitable<int> {
            started = true;
            if (!ends) co_await rx.recv();
            co_return 42;
        });
        // Without this call the body has not run a single line when the abort arrives, which is
        // what the first case needs.
        if (c.settle_first) loop.settle();
        h.abort();
        h.abort();  // twice is harmless
        loop.settle();
        ASSERT_TRUE(h.is_finished());
        if (!c.settle_first) {
            EXPECT_FALSE(started) << "a task aborted before it started never runs";
        }
        std::optional<rt::JoinResult<int>> r;
        // The join starts only after the task has finished, so the result has to be kept for a
        // late joiner.
        auto joiner = loop.spawn([&]() -> asio::awaitable<void> { r.emplace(co_await h.join()); });
        loop.settle();
        ASSERT_TRUE(r);
        EXPECT_EQ(r->is_aborted(), c.expect_aborted);
        if (!c.expect_aborted) {
            EXPECT_EQ(r->value(), 42);
        }
    }
}

TEST(TaskHandle, DroppedHandleLeavesTaskRunning) {
    rt::Runtime runtime(rt::RuntimeOptions{.worker_threads = 2});
    auto [tx, rx] = rt::oneshot<int>();
    std::promise<int> done;
    auto finished = done.get_future();
    {
        // The receiver moves into the task, so it lives exactly as long as the task does. If
        // dropping h at the end of this block ended the task, the receiver would go too and the
        // send below would fail.
        auto h = runtime.spawn([rx = std::move(rx), &done]() mutable -> asio::awaitable<void> {
            auto v = co_await rx.recv();
            done.set_value(v.value_or(-1));
        });
    }
    EXPECT_TRUE(tx.send(7)) << "the task, and its receiver, must still be there";
    // The bound turns a lost task into a test failure instead of a hang. It also keeps the
    // promise, which the task uses by reference, alive until the value is set.
    ASSERT_EQ(finished.wait_for(2s), std::future_status::ready);
    EXPECT_EQ(finished.get(), 7);
}

TEST(TaskHandle, BodyExceptionReachesJoin) {
    for (bool after_suspension : {false, true}) {
        SCOPED_TRACE(after_suspension ? "thrown after a wait" : "thrown at once");
        ManualLoop loop;
        auto h = loop.spawn([after_suspension]() -> asio::awaitable<int> {
            // Posting to its own executor suspends the body and resumes it from a later handler,
            // so the throw happens outside the first run of the coroutine.
            if (after_suspension) co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
            throw std::runtime_error("device gone");
            co_return 0;
        });
        std::optional<rt::JoinResult<int>> r;
        auto joiner = loop.spawn([&]() -> asio::awaitable<void> { r.emplace(co_await h.join()); });
        loop.settle();
        ASSERT_TRUE(r);
        ASSERT_FALSE(r->ok());
        EXPECT_TRUE(r->error().is_failed());
        EXPECT_EQ(r->error().message(), "device gone");
        // The error keeps the exception's text for message(), while get() throws with the original
        // type, so callers can still catch std::runtime_error.
        EXPECT_THROW(std::move(*r).get(), std::runtime_error);
    }
}

TEST(TaskHandle, FailureNobodyJoinsIsLogged) {
    struct Case {
        const char* name;
        int when_dropped;  // 0: before the failure, 1: after it, 2: never (joined)
        bool expect_log;
    };
    const std::vector<Case> cases = {
        {"handle dropped before the failure", 0, true},
        {"handle dropped after the failure", 1, true},
        {"failure joined", 2, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        corvane::testing::LogCapture cap;
        ManualLoop loop;
        auto h = loop.spawn([]() -> asio::awaitable<void> {
            co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
            throw std::runtime_error("lost failure");
        });
        // The loop has not run yet, so the handle goes before the body has started, let alone
        // thrown.
        if (c.when_dropped == 0) h = {};
        loop.settle();
        if (c.when_dropped == 1) h = {};
        if (c.when_dropped == 2) {
            auto joiner = loop.spawn([&]() -> asio::awaitable<void> { co_await h.join(); });
            loop.settle();
            // The handle is dropped after the join as well, so a report made on dropping would
            // show up here if the join had not counted as taking the failure.
            h = {};
        }
        auto errors = cap.messages(Level::Error);
        if (c.expect_log) {
            // Exactly one record: the failure must be neither lost nor reported twice.
            ASSERT_EQ(errors.size(), 1u);
            EXPECT_NE(errors[0].find("lost failure"), std::string::npos) << errors[0];
        } else {
            EXPECT_TRUE(errors.empty());
        }
    }
}

TEST(TaskHandle, JoinIsCancellableAndLeavesTheJoinedTask) {
    ManualLoop loop;
    auto [tx, rx] = rt::oneshot<int>();
    auto target = loop.spawn([&]() -> asio::awaitable<int> { co_return (co_await rx.recv()).value_or(-1); });
    auto joiner = loop.spawn([&]() -> asio::awaitable<void> { co_await target.join(); });
    // Lets both tasks reach their waits. Aborting the joiner before this would only test a task
    // that never started, not a join that is cancelled midway.
    loop.settle();
    joiner.abort();
    loop.settle();
    EXPECT_TRUE(joiner.is_finished());
    EXPECT_FALSE(target.is_finished());
    tx.send(3);
    std::optional<rt::JoinResult<int>> r;
    // The cancelled join must have left the result in place: the 3 sent above becomes the target's
    // return value and goes to this second joiner.
    auto second = loop.spawn([&]() -> asio::awaitable<void> { r.emplace(co_await target.join()); });
    loop.settle();
    ASSERT_TRUE(r && r->ok());
    EXPECT_EQ(r->value(), 3);
}

TEST(TaskHandle, MoveOnlyResultIsTakenByTheFirstJoin) {
    // Neither default constructible nor copyable, so the test compiles only if the handle and
    // JoinResult store and pass on results by moving them.
    struct NoDefault {
        explicit NoDefault(int v) : value(std::make_unique<int>(v)) {}
        std::unique_ptr<int> value;
    };
    ManualLoop loop;
    auto h = loop.spawn([]() -> asio::awaitable<NoDefault> { co_return NoDefault(9); });
    std::optional<rt::JoinResult<NoDefault>> first, second;
    auto joiner = loop.spawn([&]() -> asio::awaitable<void> {
        first.emplace(co_await h.join());
        // The first join moved the value out. A repeated join must complete with an error, not
        // wait forever or hand out an empty object.
        second.emplace(co_await h.join());
    });
    loop.settle();
    ASSERT_TRUE(first && first->ok());
    EXPECT_EQ(*first->value().value, 9);
    ASSERT_TRUE(second);
    EXPECT_FALSE(second->ok());
    EXPECT_EQ(second->error().message(), "task result already taken");
}

}  // namespace
