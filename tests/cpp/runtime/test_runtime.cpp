// Runtimes: where tasks and blocking jobs land, runtime_block_on on busy
// workers, the blocking pool.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <latch>
#include <memory>
#include <semaphore>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "runtime/runtime.hpp"
#include "runtime/spawn.hpp"
#include "runtime_test_support.hpp"

namespace {

// A null runtime means a thread that belongs to none. A blocking-pool thread has a runtime but is
// no worker, so both fields are needed to tell the three kinds apart.
struct Placement {
    rt::Runtime* runtime = nullptr;
    bool on_worker = false;
};

Placement where_now() {
    rt::Runtime* r = rt::Runtime::current();
    return Placement{r, r && r->is_worker_thread()};
}

// An awaitable's body starts only when it is awaited or spawned, so the answer describes the
// thread that runs it and not the one that called this function.
asio::awaitable<Placement> where_am_i() { co_return where_now(); }

// Run in a process of its own, where nothing has made the global runtime yet.
int global_runtime_scenario() {
    using rt::GLOBAL_RUNTIME;
    // Each check returns a code of its own, 10 to 15, so the exit status names the one that
    // failed. 0 means that all of them held.
    if (GLOBAL_RUNTIME.exists()) return 10;
    {
        // Work on another runtime does not bring the global one into being.
        rt::Runtime own(rt::RuntimeOptions{.worker_threads = 1});
        // The inner runtime_spawn() is called on a worker of `own` and must pick that runtime, not
        // the global one.
        auto h = own.spawn([]() -> asio::awaitable<Placement> {
            co_return (co_await rt::runtime_spawn(where_am_i()).join()).get();
        });
        const Placement p = rt::runtime_block_on(h.join()).get();
        if (p.runtime != &own || !p.on_worker) return 11;
        if (GLOBAL_RUNTIME.exists()) return 12;
    }
    // Plain threads, all at once: one global runtime is made, and runs them all.
    constexpr int kThreads = 8;
    // Releases the threads together once all 8 have arrived, so that their first uses of the
    // global runtime overlap.
    std::latch go(kThreads);
    // Sized in advance: each thread writes only its own element and the vector never reallocates,
    // so no lock is needed.
    std::vector<Placement> seen(kThreads);
    {
        // The jthreads join at the end of this block, so `seen` is complete before it is read.
        std::vector<std::jthread> threads;
        for (int i = 0; i < kThreads; ++i) {
            threads.emplace_back([&, i] {
                go.arrive_and_wait();
                auto h = rt::runtime_spawn(where_am_i());
                seen[i] = rt::runtime_block_on(h.join()).get();
            });
        }
    }
    if (!GLOBAL_RUNTIME.exists()) return 13;
    rt::Runtime* global = &GLOBAL_RUNTIME.get();
    for (const auto& p : seen)
        if (p.runtime != global || !p.on_worker) return 14;
    // A blocking job from a plain thread runs on the global pool.
    const Placement job = rt::runtime_block_on(rt::runtime_spawn_blocking(where_now));
    if (job.runtime != global || job.on_worker) return 15;
    return 0;
}

TEST(GlobalRuntime, PlainThreadsLandOnItAndCreateItThen) {
    // The threadsafe style runs the test binary again for the child instead of only forking, so
    // the scenario starts without a global runtime that an earlier test might have made.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // _Exit: the global runtime's threads are still running.
    EXPECT_EXIT(std::_Exit(global_runtime_scenario()), testing::ExitedWithCode(0), "");
}

TEST(Runtime, TasksAndJobsStayOnTheSpawningRuntime) {
    // Two runtimes live at once, so landing on the right one cannot be an accident of there being
    // only one.
    rt::Runtime a(rt::RuntimeOptions{.worker_threads = 2});
    rt::Runtime b(rt::RuntimeOptions{.worker_threads = 2});
    for (rt::Runtime* r : {&a, &b}) {
        auto h = r->spawn([]() -> asio::awaitable<std::vector<Placement>> {
            // The order of the entries is what the checks below index: 0 is the task itself, 1 its
            // spawned child, 2 the blocking job.
            std::vector<Placement> out;
            out.push_back(co_await where_am_i());
            out.push_back((co_await rt::runtime_spawn(where_am_i()).join()).get());
            out.push_back(co_await rt::runtime_spawn_blocking(where_now));
            co_return out;
        });
        auto got = rt::runtime_block_on(h.join()).get();
        ASSERT_EQ(got.size(), 3u);
        EXPECT_EQ(got[0].runtime, r);
        EXPECT_TRUE(got[0].on_worker);
        EXPECT_EQ(got[1].runtime, r) << "a spawned child stays on its parent's runtime";
        EXPECT_TRUE(got[1].on_worker);
        EXPECT_EQ(got[2].runtime, r) << "a blocking job goes to the same runtime's pool";
        EXPECT_FALSE(got[2].on_worker);
    }
    // Holds only while nothing earlier in this process has created the global runtime. The
    // scenario above does so in a child process, which leaves this one unaffected.
    EXPECT_FALSE(rt::GLOBAL_RUNTIME.exists()) << "only threads without a runtime use the global one";
}

TEST(Runtime, BlockOnFromEveryWorkerAtOnceCompletes) {
    constexpr int kWorkers = 3;
    // Declared before the runtime so that it outlives the workers waiting on it.
    std::latch all_blocked(kWorkers);
    rt::Runtime runtime(rt::RuntimeOptions{.worker_threads = kWorkers});
    std::vector<rt::TaskHandle<int>> hs;
    for (int i = 0; i < kWorkers; ++i) {
        hs.push_back(runtime.spawn([&all_blocked, i]() -> asio::awaitable<int> {
            // The inner lambda is a temporary, and its coroutine reads the captures through it. It
            // lives until the end of this full expression, and runtime_block_on returns before
            // that.
            co_return rt::runtime_block_on([&all_blocked, i]() -> asio::awaitable<int> {
                // Holds this worker until every worker of the runtime is inside block_on.
                all_blocked.arrive_and_wait();
                // Needs the runtime's workers, all of which are blocked now.
                const Placement child = (co_await rt::runtime_spawn(where_am_i()).join()).get();
                // After the child task, a timer and a blocking job must also make progress while
                // the runtime's own workers are blocked.
                co_await rt::sleep_for(1ms);
                const int job = co_await rt::runtime_spawn_blocking([i] { return i * 10; });
                // The expected values are 0, 10 and 20, so -1 for a child on the wrong runtime can
                // match none of them.
                co_return child.runtime == rt::Runtime::current() ? job : -1;
            }());
        }));
    }
    for (int i = 0; i < kWorkers; ++i) {
        // The bounded join turns a deadlock into a failed assertion. An empty `r` means the time
        // ran out, while a task that failed is caught by the ok() check.
        auto r = join_within(hs[i], 5000ms);
        ASSERT_TRUE(r) << "runtime_block_on stalled";
        ASSERT_TRUE(r->ok()) << r->error().message();
        EXPECT_EQ(r->value(), i * 10);
    }
    // Polled, because spare workers may take a moment to leave after the last task has been
    // joined.
    EXPECT_TRUE(eventually([&] { return runtime.spare_worker_count() == 0; })) << "spare workers are not kept";
}

TEST(Runtime, BlockOnReturnsTheResultOrRethrows) {
    EXPECT_EQ(rt::runtime_block_on([]() -> asio::awaitable<int> {
                  co_await rt::sleep_for(1ms);
                  co_return 5;
              }()),
              5);
    EXPECT_THROW(rt::runtime_block_on([]() -> asio::awaitable<void> {
                     co_await rt::sleep_for(0ms);
                     throw std::logic_error("failed inside");
                 }()),
                 std::logic_error);
    // Blocking on a coroutine must not leave this plain thread attached to a runtime.
    EXPECT_EQ(rt::Runtime::current(), nullptr);
}

TEST(SpawnBlocking, CancelledWaitLeavesTheJobToFinish) {
    // The latches, the flag and the weak pointer are declared before the runtime, because the job
    // still uses them after its waiting task is gone.
    std::latch entered(1);
    std::latch release(1);
    std::atomic<bool> job_finished{false};
    std::weak_ptr<int> result_watch;
    rt::Runtime runtime(rt::RuntimeOptions{.worker_threads = 2});
    auto h = runtime.spawn([&]() -> asio::awaitable<void> {
        co_await rt::runtime_spawn_blocking([&] {
            entered.count_down();
            release.wait();
            auto result = std::make_shared<int>(1);
            // Watched before the return, so the test can later tell whether anything kept the
            // result that the job handed back.
            result_watch = result;
            job_finished = true;
            return result;
        });
        ADD_FAILURE() << "the awaiting task went on after its abort";
    });
    // Aborts only once the job is running. A job still in the queue would be a different case from
    // the one tested here.
    entered.wait();
    h.abort();
    // `release` is still closed, so the job cannot have ended. A join that succeeds here proves
    // that the abort did not wait for it.
    auto r = join_within(h);
    ASSERT_TRUE(r) << "the abort waited for the job";
    EXPECT_TRUE(r->is_aborted());
    EXPECT_FALSE(job_finished);
    release.count_down();
    runtime.blocking_pool().shutdown();  // waits for the running job
    EXPECT_TRUE(job_finished) << "the job is never interrupted";
    EXPECT_TRUE(result_watch.expired()) << "nobody waits for the result: it is dropped";
}

TEST(SpawnBlocking, JobExceptionReachesTheAwaiter) {
    rt::Runtime runtime(rt::RuntimeOptions{.worker_threads = 1});
    auto h = runtime.spawn([]() -> asio::awaitable<std::string> {
        try {
            // The return type is spelled out because a body that only throws would be deduced as
            // void.
            co_await rt::runtime_spawn_blocking([]() -> int { throw std::runtime_error("job failed"); });
        } catch (const std::runtime_error& e) {
            co_return e.what();
        }
        co_return "no exception";
    });
    EXPECT_EQ(rt::runtime_block_on(h.join()).get(), "job failed");
}

TEST(SpawnBlocking, JobDroppedByShutdownIsReported) {
    std::latch first_running(1);
    std::latch first_release(1);
    // The awaiting task runs on a runtime of its own, so shutting down `pool_owner` takes away its
    // job but not the task that must hear about it.
    rt::Runtime host(rt::RuntimeOptions{.worker_threads = 1});
    rt::Runtime pool_owner(rt::RuntimeOptions{.worker_threads = 1, .max_blocking_threads = 1});
    // Occupies the pool's single thread until `first_release` opens, so the next job can only
    // queue.
    pool_owner.blocking_pool().submit([&] {
        first_running.count_down();
        first_release.wait();
    });
    first_running.wait();
    auto h = host.spawn([&]() -> asio::awaitable<bool> {
        try {
            co_await rt::spawn_blocking_on(pool_owner, [] {});
        } catch (const rt::BlockingJobDropped&) {
            co_return true;
        }
        co_return false;
    });
    // The shutdown may start only when the second job is really in the queue; otherwise it could
    // come before the submission.
    ASSERT_TRUE(eventually([&] { return pool_owner.blocking_pool().queued_count() == 1; }));
    // Needs its own thread: shutdown() blocks until the first job ends, and that job is released
    // by this thread further down. The join before the release shows that the awaiter is told
    // without waiting for the running job.
    std::jthread stopper([&] { pool_owner.shutdown(); });  // drops the queued job, then waits for the first
    auto r = join_within(h);
    ASSERT_TRUE(r && r->ok());
    EXPECT_TRUE(r->value()) << "the awaiter must learn that its job will not run";
    first_release.count_down();
}

TEST(BlockingPool, GrowsOnDemandUpToItsLimitAndShrinksWhenIdle) {
    std::counting_semaphore<> started(0);
    std::latch release(1);
    std::latch all_done(5);
    rt::BlockingPool::Options options;
    options.max_threads = 3;
    options.keep_alive = 30ms;
    rt::BlockingPool pool(options);
    for (int i = 0; i < 5; ++i) {
        pool.submit([&] {
            started.release();
            release.wait();
            all_done.count_down();
        });
    }
    // Each job blocks on `release` after signalling, so three signals mean three threads at the
    // same time. Of the 5 jobs, 3 run and 5 - 3 = 2 stay queued.
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(started.try_acquire_for(2s)) << "jobs must run side by side";
    // Checks that something does not happen, so it has to wait a short while for a fourth start.
    EXPECT_FALSE(started.try_acquire_for(20ms)) << "a fourth thread beyond the limit";
    EXPECT_EQ(pool.thread_count(), 3u);
    EXPECT_EQ(pool.queued_count(), 2u);
    release.count_down();
    // Counts all 5 jobs, so it also shows that the two queued ones ran once threads came free.
    all_done.wait();
    EXPECT_TRUE(eventually([&] { return pool.thread_count() == 0; })) << "idle threads exit after the keep-alive";
    std::latch again(1);
    // With no threads left, the pool has to start a new one for this job, or the wait below would
    // never end.
    pool.submit([&] { again.count_down(); });
    again.wait();
}

}  // namespace
