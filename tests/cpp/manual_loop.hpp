// A single-threaded io_context that the test advances by hand, so the order
// of events is the test's own.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <stdexcept>

#include <asio/io_context.hpp>

#include "runtime/task.hpp"

namespace corvane::testing {

class ManualLoop {
public:
    template <typename A>
    auto spawn(A a) {
        return qx_ble_core::runtime::spawn_on(ctx.get_executor(), std::move(a));
    }
    // Runs every handler that is ready, until none is.
    void settle() {
        ctx.restart();
        ctx.poll();
    }
    // Runs (timers included) until `done()` holds or `limit` has passed.
    bool run_until(const std::function<bool()>& done,
                   std::chrono::milliseconds limit = std::chrono::milliseconds(2000)) {
        const auto end = std::chrono::steady_clock::now() + limit;
        while (!done()) {
            if (std::chrono::steady_clock::now() > end) return false;
            ctx.restart();
            ctx.run_one_for(std::chrono::milliseconds(2));
        }
        return true;
    }
    // Runs (timers included) for `d`.
    void run_for(std::chrono::milliseconds d) {
        ctx.restart();
        ctx.run_for(d);
    }
    // Finishes a task and hands back its result.
    template <typename T>
    qx_ble_core::runtime::JoinResult<T> join(qx_ble_core::runtime::TaskHandle<T>& h,
                                             std::chrono::milliseconds limit = std::chrono::milliseconds(2000)) {
        namespace rt = qx_ble_core::runtime;
        std::optional<rt::JoinResult<T>> out;
        auto j = spawn([&]() -> asio::awaitable<void> { out.emplace(co_await h.join()); });
        if (!run_until([&] { return out.has_value(); }, limit)) {
            j.abort();
            settle();
            return rt::JoinResult<T>(rt::JoinError::failed(std::make_exception_ptr(std::runtime_error("join timed out"))));
        }
        return std::move(*out);
    }

    asio::io_context ctx;
};

}  // namespace corvane::testing
