// Sleeps and time-outs for coroutines.
//
//   co_await sleep_for(10ms);
//   std::optional<Frame> r = co_await with_timeout(fetch(), 2s);   // nullopt: timed out
//   bool done = co_await with_timeout(do_something(), 2s);         // for awaitable<void>
#pragma once

#include <chrono>
#include <exception>
#include <optional>
#include <system_error>
#include <type_traits>
#include <utility>

#include <asio/co_spawn.hpp>
#include <asio/experimental/deferred.hpp>
#include <asio/experimental/parallel_group.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "runtime/waiter.hpp"

namespace qx_ble_core::runtime {

template <typename Rep, typename Period>
asio::awaitable<void> sleep_for(std::chrono::duration<Rep, Period> d) {
    asio::steady_timer timer(co_await asio::this_coro::executor,
                             std::chrono::duration_cast<asio::steady_timer::duration>(d));
    co_await timer.async_wait(asio::use_awaitable);
}

namespace detail {

template <typename T, typename Out>
asio::awaitable<void> store_result(asio::awaitable<T> op, Out& out) {
    if constexpr (std::is_void_v<T>) {
        co_await std::move(op);
        out = true;
    } else {
        out.emplace(co_await std::move(op));
    }
}

// Runs `op` against a timer. The loser is cancelled and awaited, so when
// this returns the operation's coroutine frames are gone. A result that the
// operation produced while being cancelled is kept, never dropped.
template <typename T, typename Out>
asio::awaitable<void> race_timer(asio::awaitable<T> op, asio::steady_timer::duration timeout, Out& out) {
    auto ex = co_await asio::this_coro::executor;
    asio::steady_timer timer(ex, timeout);
    // Made apart from the co_await (see suspend in waiter.hpp).
    auto group = asio::experimental::make_parallel_group(
        asio::co_spawn(ex, store_result(std::move(op), out), asio::experimental::deferred),
        timer.async_wait(asio::experimental::deferred));
    auto wait = group.async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
    auto [order, op_error, timer_error] = co_await std::move(wait);
    (void)order;
    if (!op_error) co_return;
    // Cancelled by the timer: a time-out. Any other end (the operation's own
    // failure, or the cancellation of the awaiting task) goes on.
    if (is_aborted(op_error) && !timer_error) co_return;
    std::rethrow_exception(op_error);
}

}  // namespace detail

// The operation's result, or nullopt when `timeout` passed first (the
// operation was then cancelled and has ended). Exceptions of the operation
// propagate; cancelling the awaiting task cancels both.
template <typename T, typename Rep, typename Period>
    requires(!std::is_void_v<T>)
asio::awaitable<std::optional<T>> with_timeout(asio::awaitable<T> op, std::chrono::duration<Rep, Period> timeout) {
    std::optional<T> out;
    co_await detail::race_timer(std::move(op), std::chrono::duration_cast<asio::steady_timer::duration>(timeout), out);
    co_return out;
}

// True when the operation ended within `timeout`, false when it timed out.
template <typename Rep, typename Period>
asio::awaitable<bool> with_timeout(asio::awaitable<void> op, std::chrono::duration<Rep, Period> timeout) {
    bool done = false;
    co_await detail::race_timer(std::move(op), std::chrono::duration_cast<asio::steady_timer::duration>(timeout), done);
    co_return done;
}

}  // namespace qx_ble_core::runtime
