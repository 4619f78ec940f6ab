// The three helpers everything above this folder uses to run work:
//
//   runtime_spawn(body)          a task on the calling thread's runtime, else on GLOBAL_RUNTIME
//   runtime_spawn_blocking(fn)   awaitable: runs fn on that runtime's blocking pool
//   runtime_block_on(awaitable)  drives an awaitable to its end on the calling thread
#pragma once

#include <exception>
#include <optional>
#include <stdexcept>
#include <type_traits>
#include <utility>
#include <variant>

#include <asio/co_spawn.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>

#include "runtime/oneshot.hpp"
#include "runtime/runtime.hpp"
#include "runtime/task.hpp"

namespace qx_ble_core::runtime {

// Starts `body` on the calling thread's runtime, or on GLOBAL_RUNTIME (created
// then if need be) when the thread has none, and returns its handle at once.
// The body must own everything it uses: it runs on other threads.
template <typename T>
TaskHandle<T> runtime_spawn(asio::awaitable<T> body) {
    return current_or_global_runtime().spawn(std::move(body));
}
// The same for a coroutine lambda, kept alive (with its captures) while it runs.
template <detail::AwaitableFactory F>
auto runtime_spawn(F f) {
    return current_or_global_runtime().spawn(std::move(f));
}

// What the awaiter of a blocking job sees when the job could not run to its
// end: its runtime shut down before it ran.
class BlockingJobDropped : public std::runtime_error {
public:
    BlockingJobDropped() : std::runtime_error("blocking job dropped before it could run") {}
};

namespace detail {

template <typename R>
using BlockingOutcome = std::variant<std::conditional_t<std::is_void_v<R>, std::monostate, R>, std::exception_ptr>;

template <typename F, typename R = std::invoke_result_t<F&>>
asio::awaitable<R> spawn_blocking_impl(Runtime* rt, F f) {
    Runtime& target = rt ? *rt : current_or_global_runtime();
    auto [tx, rx] = oneshot<BlockingOutcome<R>>();
    target.blocking_pool().submit([tx = std::move(tx), f = std::move(f)]() mutable {
        BlockingOutcome<R> out;
        try {
            if constexpr (std::is_void_v<R>) {
                f();
                out.template emplace<0>();
            } else {
                out.template emplace<0>(f());
            }
        } catch (...) {
            out.template emplace<1>(std::current_exception());
        }
        // Nobody waits any more when the awaiting task was cancelled: the
        // result is dropped here.
        tx.send(std::move(out));
    });
    auto r = co_await rx.recv();
    if (!r) throw BlockingJobDropped();
    if (r->index() == 1) std::rethrow_exception(std::get<1>(*r));
    if constexpr (!std::is_void_v<R>) co_return std::get<0>(std::move(*r));
}

// Marks the calling thread as blocked for its runtime, when it is a worker.
class BlockingRegion {
public:
    BlockingRegion();
    ~BlockingRegion();
    BlockingRegion(const BlockingRegion&) = delete;
    BlockingRegion& operator=(const BlockingRegion&) = delete;

private:
    Runtime* runtime_ = nullptr;
};

}  // namespace detail

// Runs `job` (a callable run once, which may block) on the blocking pool of
// the awaiting thread's runtime, or of GLOBAL_RUNTIME, and completes with its
// result or rethrows its exception. The job is never interrupted: when the
// awaiting task is cancelled, the wait ends at once and the job still runs to
// its end, its result dropped. Throws BlockingJobDropped if the pool was shut
// down before the job ran.
template <typename F>
auto runtime_spawn_blocking(F job) {
    return detail::spawn_blocking_impl<F>(nullptr, std::move(job));
}
// The same on a chosen runtime's pool.
template <typename F>
auto spawn_blocking_on(Runtime& rt, F job) {
    return detail::spawn_blocking_impl<F>(&rt, std::move(job));
}

// Drives `aw` to its end on the calling thread and returns its result (or
// rethrows its exception). The awaitable runs on an io_context private to
// this call, so it never waits for the workers of any runtime; on a worker
// thread, a spare thread takes the worker's place meanwhile. Tasks that it
// starts with runtime_spawn go to the thread's runtime (else GLOBAL_RUNTIME)
// and outlive the call; work it starts on its own executor (this_coro::executor)
// is waited for as well, so start nothing endless there.
template <typename T>
T runtime_block_on(asio::awaitable<T> aw) {
    detail::BlockingRegion region;
    asio::io_context ctx;
    auto work = asio::make_work_guard(ctx);
    std::optional<std::conditional_t<std::is_void_v<T>, std::monostate, T>> result;
    std::exception_ptr error;
    auto body = [](asio::awaitable<T> a, auto& out) -> asio::awaitable<void> {
        if constexpr (std::is_void_v<T>) {
            co_await std::move(a);
            out.emplace();
        } else {
            out.emplace(co_await std::move(a));
        }
    };
    asio::co_spawn(ctx, body(std::move(aw), result), [&](std::exception_ptr e) {
        error = std::move(e);
        work.reset();
    });
    // No stop(): run() returns once no work is left, and a thread that has
    // just posted the last completion holds work until its post has returned,
    // so ctx is never destroyed under it.
    ctx.run();
    if (error) std::rethrow_exception(error);
    if constexpr (!std::is_void_v<T>) return std::move(*result);
}

}  // namespace qx_ble_core::runtime
