// A shield against the caller's cancellation.
//
//   Status st = co_await run_to_end(transport->send(std::move(bytes)));
//   Status st = co_await run_to_end(std::move(write));   // a lambda: its captures live to the end
//
// The operation runs as a child that the caller's cancellation (an abort, a
// time-out) does not reach: once started it runs to its end, and the caller
// waits for it. Its result or exception is delivered to the caller as Asio
// delivers it; a cancellation of the caller shows at its next wait.
#pragma once

#include <concepts>
#include <type_traits>
#include <utility>

#include <asio/awaitable.hpp>
#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/co_spawn.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

namespace qx_ble_core::runtime {

template <typename T>
asio::awaitable<T> run_to_end(asio::awaitable<T> op) {
    auto ex = co_await asio::this_coro::executor;
    auto no_cancel = asio::bind_cancellation_slot(asio::cancellation_slot(), asio::use_awaitable);
    co_return co_await asio::co_spawn(ex, std::move(op), no_cancel);
}

// `f` returns the operation's awaitable; it is kept (with its captures) until the operation ends.
template <typename F>
    requires std::invocable<F&>
asio::awaitable<typename std::invoke_result_t<F&>::value_type> run_to_end(F f) {
    auto ex = co_await asio::this_coro::executor;
    auto no_cancel = asio::bind_cancellation_slot(asio::cancellation_slot(), asio::use_awaitable);
    co_return co_await asio::co_spawn(ex, std::move(f), no_cancel);
}

}  // namespace qx_ble_core::runtime
