// Completion: a result from outside the runtime reaches its wait, a
// cancellation ends the wait and refuses the late result, and when the two
// race exactly one of them wins.
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "runtime/completion.hpp"
#include "runtime_test_support.hpp"

namespace {

using Value = std::shared_ptr<int>;
using Done = rt::Completion<Value>;

// What the two functions of a wait saw; `token` is held by both while they live.
struct Probe {
    // Both counters are plain ints: the tests read them only after the loop has settled, when no
    // function of the wait is running.
    int starts = 0;
    int cancels = 0;
    // Hooks run inside the wait's own functions, on the thread that calls those. They are looked
    // up through the probe at call time, so a test may still set one after the task is spawned,
    // provided that function has not run yet.
    std::function<void()> in_start;
    std::function<void()> in_cancel;
    std::shared_ptr<int> token = std::make_shared<int>(0);

    // A count of 1 leaves only the probe's own pointer. Each of the two functions captures a copy,
    // so one that is still stored somewhere keeps the count at 2 or more, whether or not it was
    // ever called.
    bool functions_released() const { return token.use_count() == 1; }
};

// How the wait ended.
struct Outcome {
    // Null stands for "no value yet", and over() relies on it, so the tests hand over non-null
    // pointers only.
    Value value;
    bool aborted = false;
    std::string failed;  // another exception's text
    std::thread::id resumed_on;
    bool over() const { return value || aborted || !failed.empty(); }
};

// The coroutine shares ownership of `done` but refers to `p` and `out`, so both must stay in place
// until the task has ended.
rt::TaskHandle<void> wait_on(ManualLoop& loop, std::shared_ptr<Done> done, Probe& p, Outcome& out) {
    return loop.spawn([done, &p, &out]() -> asio::awaitable<void> {
        auto token = p.token;
        auto wait = done->wait(
            [&p, token] {
                ++p.starts;
                if (p.in_start) p.in_start();
            },
            [&p, token] {
                ++p.cancels;
                if (p.in_cancel) p.in_cancel();
            });  // g++ 12: see suspend()
        // Drops this frame's copy. From here on the use count tells about the two functions alone
        // and not about how long the coroutine lives.
        token.reset();
        try {
            out.value = co_await std::move(wait);
        } catch (const std::system_error& e) {
            // Only operation_aborted counts as a cancellation. Another system_error keeps its text
            // in `failed`, so a test that expected an abort can print what came instead.
            out.aborted = e.code() == asio::error::operation_aborted;
            if (!out.aborted) out.failed = e.what();
        } catch (const std::exception& e) {
            out.failed = e.what();
        }
        // Reached after a value and after an exception alike, since both handlers swallow what
        // they catch. It records the thread on which the coroutine continued.
        out.resumed_on = std::this_thread::get_id();
    });
}

// A task waiting on a fresh completion; it starts waiting at the first settle().
struct Waiting {
    // Members are initialized in this order, and `h` must stay last because its initializer uses
    // the four before it. The task keeps references to `p` and `out`, so a Waiting must not be
    // copied or moved.
    ManualLoop loop;
    std::shared_ptr<Done> done = Done::make();
    Probe p;
    Outcome out;
    rt::TaskHandle<void> h = wait_on(loop, done, p, out);

    // After a race: exactly one side won, each knows which, and the value
    // was delivered or dropped, never kept.
    void expect_one_winner(bool accepted, std::weak_ptr<int> value_seen) {
        ASSERT_TRUE(h.is_finished());
        EXPECT_EQ(bool(out.value), accepted);
        EXPECT_EQ(out.aborted, !accepted) << out.failed;
        EXPECT_EQ(p.cancels, accepted ? 0 : 1);
        // The hook may have captured a copy of the value, as some fixed-order cases do. It and
        // `out.value` are the known owners left, so once both are cleared a value that is still
        // alive was kept by something else.
        p.in_cancel = nullptr;
        out.value.reset();
        EXPECT_TRUE(value_seen.expired());
    }

    // Once the wait is over: a late value is refused and dropped, both
    // functions are gone, and nothing holds the completion.
    void expect_over_and_released() {
        auto late = std::make_shared<int>(8);
        std::weak_ptr<int> late_seen = late;
        // The value is moved in so that this scope holds no reference of its own and the check on
        // `late_seen` means something.
        EXPECT_FALSE(done->complete(std::move(late))) << "one result per completion";
        EXPECT_TRUE(late_seen.expired()) << "a refused value is dropped, not kept";
        EXPECT_TRUE(p.functions_released()) << "start and on_cancel are dropped once the wait is over";
        std::weak_ptr<Done> alive = done;
        // Leaves `done` null, so this check has to be the last use of the completion.
        done.reset();
        EXPECT_TRUE(alive.expired()) << "nothing holds the completion after its wait";
    }
};

TEST(Completion, ResultReachesTheWaitOnTheWaitsOwnThread) {
    enum class From { Start, LoopLater, OtherThread };
    struct Case {
        const char* name;
        From from;
    };
    for (const Case& c : {Case{"inside start", From::Start}, Case{"from the loop, later", From::LoopLater},
                          Case{"from another thread", From::OtherThread}}) {
        SCOPED_TRACE(c.name);
        Waiting w;
        auto value = std::make_shared<int>(7);
        bool accepted = false;
        bool delivered_inline = false;
        // `delivered_inline` is sampled as soon as complete() returns, before the loop gets
        // another turn. It could be true only if the coroutine had been resumed within that call.
        auto give = [&] {
            accepted = w.done->complete(value);
            delivered_inline = w.out.over();
        };
        // Has to be set before the first settle(), since start runs there. In this case the wait
        // may already be over when settle() returns, which is why the check for a pending wait
        // leaves it out.
        if (c.from == From::Start) w.p.in_start = give;
        w.loop.settle();
        EXPECT_EQ(w.p.starts, 1) << "start runs once the wait has begun";
        if (c.from != From::Start) ASSERT_FALSE(w.out.over()) << "the wait waits for its result";
        if (c.from == From::LoopLater) give();
        // The join orders the thread's writes to the two plain bools before the checks below.
        if (c.from == From::OtherThread) std::thread(give).join();
        EXPECT_TRUE(accepted);
        EXPECT_FALSE(delivered_inline) << "the wait resumes queued, never inside complete()";
        w.loop.settle();
        ASSERT_TRUE(w.h.is_finished());
        EXPECT_EQ(w.out.value, value) << "the very value handed over";
        EXPECT_EQ(w.out.resumed_on, std::this_thread::get_id()) << "resumed on the waiting coroutine's executor";
        EXPECT_EQ(w.p.cancels, 0);
        w.expect_over_and_released();
    }
}

TEST(Completion, CancelledWaitRunsOnCancelOnceAndRefusesTheLateResult) {
    Waiting w;
    // Starts as true so that the later check fails if on_cancel never runs.
    bool over_when_cancelled = true;
    w.p.in_cancel = [&] { over_when_cancelled = w.out.over(); };
    w.loop.settle();
    w.h.abort();
    w.loop.settle();
    ASSERT_TRUE(w.h.is_finished());
    EXPECT_TRUE(w.out.aborted) << w.out.failed;
    EXPECT_FALSE(w.out.value);
    EXPECT_EQ(w.p.cancels, 1);
    EXPECT_FALSE(over_when_cancelled) << "on_cancel runs before the wait resumes";
    w.expect_over_and_released();
    EXPECT_EQ(w.p.cancels, 1) << "the late result runs no second cancel";
}

TEST(Completion, ResultGivenBeforeTheWaitIsKeptAndASecondWaitIsRefused) {
    ManualLoop loop;
    auto done = Done::make();
    auto value = std::make_shared<int>(7);
    EXPECT_TRUE(done->complete(value));
    // Refused although nobody waits yet: the first complete() settles the outcome, not the wait
    // that later collects it.
    EXPECT_FALSE(done->complete(std::make_shared<int>(8))) << "the first value stays";

    Probe first;
    Outcome got;
    auto h = wait_on(loop, done, first, got);
    loop.settle();
    ASSERT_TRUE(h.is_finished());
    EXPECT_EQ(got.value, value);
    EXPECT_EQ(first.starts, 0) << "the operation is over: nothing to start";
    EXPECT_EQ(first.cancels, 0);
    EXPECT_TRUE(first.functions_released());

    // A fresh probe keeps the second wait's counts apart from the first's. The refusal arrives as
    // an exception, and both functions must still be dropped although neither was called.
    Probe second;
    Outcome again;
    auto h2 = wait_on(loop, done, second, again);
    loop.settle();
    ASSERT_TRUE(h2.is_finished());
    EXPECT_EQ(again.failed, "a completion is waited for once");
    EXPECT_EQ(second.starts, 0);
    EXPECT_TRUE(second.functions_released());
}

// The fence restrains only the compiler and orders nothing between threads, so the delay is the
// loop's own counting. Its length in time depends on the machine.
void hold_back(int spins) {
    for (int i = 0; i < spins; ++i) std::atomic_signal_fence(std::memory_order_seq_cst);
}

// Each side forced to come first: the one that does wins.
TEST(Completion, ResultAndCancellationInAFixedOrder) {
    struct Case {
        const char* name;
        bool value_wins;
        // `run` gets its own Value and reports the answer of complete() through the bool
        // reference.
        std::function<void(ManualLoop&, rt::TaskHandle<void>&, Done&, Value, bool&, Probe&)> run;
    };
    const std::vector<Case> cases = {
        {"result, then a cancellation the loop has not delivered yet", true,
         [](ManualLoop& loop, rt::TaskHandle<void>& h, Done& done, Value v, bool& accepted, Probe&) {
             // complete() has already settled the outcome when abort() is called, though the
             // coroutine has not resumed yet. The abort comes too late to replace the value.
             accepted = done.complete(std::move(v));
             h.abort();
             loop.settle();
         }},
        {"cancellation delivered, then the result", false,
         [](ManualLoop& loop, rt::TaskHandle<void>& h, Done& done, Value v, bool& accepted, Probe&) {
             h.abort();
             loop.settle();
             accepted = done.complete(std::move(v));
         }},
        {"the result comes from inside on_cancel", false,
         [](ManualLoop& loop, rt::TaskHandle<void>& h, Done& done, Value v, bool& accepted, Probe& p) {
             // `v` is copied into the hook, so the probe keeps the value alive until
             // expect_one_winner() clears the hook. The result is refused because the cancellation
             // has already won by the time on_cancel runs.
             p.in_cancel = [&done, &accepted, v] { accepted = done.complete(v); };
             h.abort();
             loop.settle();
         }},
        {"result from another thread, then the cancellation", true,
         [](ManualLoop& loop, rt::TaskHandle<void>& h, Done& done, Value v, bool& accepted, Probe&) {
             std::thread([&] { accepted = done.complete(std::move(v)); }).join();
             h.abort();
             loop.settle();
         }},
        {"result from another thread while on_cancel runs", false,
         [](ManualLoop& loop, rt::TaskHandle<void>& h, Done& done, Value v, bool& accepted, Probe& p) {
             // on_cancel does not return until the other thread's complete() has. If complete()
             // needed a lock held during on_cancel, this case would hang.
             p.in_cancel = [&done, &accepted, v] { std::thread([&] { accepted = done.complete(v); }).join(); };
             h.abort();
             loop.settle();
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Waiting w;
        // Brings the coroutine to its suspended wait, so that each case starts with start already
        // run and no outcome.
        w.loop.settle();
        auto value = std::make_shared<int>(7);
        std::weak_ptr<int> value_seen = value;
        // Starts as the opposite of the expected answer, so a case in which complete() never ran
        // would fail.
        bool accepted = !c.value_wins;
        c.run(w.loop, w.h, *w.done, std::move(value), accepted, w.p);
        w.loop.settle();
        EXPECT_EQ(accepted, c.value_wins);
        w.expect_one_winner(accepted, value_seen);
    }
}

// From two threads, the result's moment swept across the cancellation's:
// whichever side a loaded machine lets come first, exactly one wins.
TEST(Completion, ResultAndCancellationRaceForTheWait) {
    int value_won = 0;
    int cancel_won = 0;
    // Stops at the first failing iteration, so its trace is not buried under hundreds of others.
    for (int i = 0; i < 500 && !HasFailure(); ++i) {
        SCOPED_TRACE(testing::Message() << "iteration " << i);
        Waiting w;
        w.loop.settle();
        auto value = std::make_shared<int>(i);
        std::weak_ptr<int> value_seen = value;
        std::atomic<bool> ready{false};
        std::atomic<bool> go{false};
        bool accepted = false;
        // One side or the other is held back a little, more each iteration,
        // so the result's moment sweeps across the cancellation's.
        const int held = (i / 2 % 50) * 40;
        // The thread reports ready and then spins until `go`, which keeps the cost of starting it
        // out of the race. Both sides set off from a running state.
        std::thread callback([&] {
            ready.store(true, std::memory_order_release);
            while (!go.load(std::memory_order_acquire)) std::this_thread::yield();
            // Odd iterations delay the result, even ones the abort, and a pair shares one delay.
            // For i = 6 and i = 7, i / 2 is 3 and the delay 3 * 40 = 120 spins. It climbs to 1960
            // at i = 98 and 99 and starts again from 0 at i = 100.
            if (i % 2) hold_back(held);
            accepted = w.done->complete(std::move(value));
        });
        while (!ready.load(std::memory_order_acquire)) std::this_thread::yield();
        go.store(true, std::memory_order_release);
        if (i % 2 == 0) hold_back(held);
        w.h.abort();
        w.loop.settle();
        // `accepted` is a plain bool written by the thread, so it may be read only after this
        // join. The settle() that follows runs whatever complete() queued after the previous one
        // had returned.
        callback.join();
        w.loop.settle();
        if (accepted && w.out.value) EXPECT_EQ(*w.out.value, i);
        w.expect_one_winner(accepted, value_seen);
        (accepted ? value_won : cancel_won)++;
    }
    // How the sweep went on this machine; which side wins is its own affair.
    RecordProperty("value_won", value_won);
    RecordProperty("cancel_won", cancel_won);
}

}  // namespace
