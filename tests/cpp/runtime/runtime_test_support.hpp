// Helpers for the runtime tests.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <thread>

#include <asio/io_context.hpp>

#include "manual_loop.hpp"
#include "runtime/spawn.hpp"
#include "runtime/task.hpp"
#include "runtime/timeout.hpp"

namespace rt = qx_ble_core::runtime;
using namespace std::chrono_literals;

using ManualLoop = corvane::testing::ManualLoop;

// Joins from a plain thread, giving up after `limit` (nullopt) so that a
// task that cannot be joined fails the test instead of hanging it.
template <typename T>
std::optional<rt::JoinResult<T>> join_within(rt::TaskHandle<T>& h, std::chrono::milliseconds limit = 2000ms) {
    return rt::runtime_block_on(rt::with_timeout(h.join(), limit));
}

// Waits (polling) for a condition that no latch can report, such as a thread exiting.
inline bool eventually(const std::function<bool()>& cond, std::chrono::milliseconds limit = 2000ms) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!cond()) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(1ms);
    }
    return true;
}
