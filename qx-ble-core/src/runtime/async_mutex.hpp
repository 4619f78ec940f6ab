// First-in-first-out asynchronous mutex.
//
//   auto guard = co_await mutex.lock();   // released when the guard goes
//
// Waiters get the lock strictly in the order in which they asked: an unlock
// hands it straight to the oldest waiter. A waiter whose wait is cancelled
// leaves the queue without taking the lock; one that was already handed the
// lock gets its guard, whose release passes the lock on, so no wake-up is lost.
#pragma once

#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>

#include "runtime/waiter.hpp"

namespace qx_ble_core::runtime {

class AsyncMutex;

namespace detail {
struct MutexState;
}

// Ownership of the lock. Movable; an empty guard owns nothing.
class AsyncMutexGuard {
public:
    AsyncMutexGuard() = default;
    AsyncMutexGuard(AsyncMutexGuard&& other) noexcept : state_(std::move(other.state_)) {}
    AsyncMutexGuard& operator=(AsyncMutexGuard&& other) noexcept;
    ~AsyncMutexGuard() { unlock(); }

    bool owns_lock() const noexcept { return state_ != nullptr; }
    explicit operator bool() const noexcept { return owns_lock(); }
    // Releases early; the destructor then does nothing.
    void unlock();

private:
    friend class AsyncMutex;
    friend struct detail::MutexState;
    explicit AsyncMutexGuard(std::shared_ptr<detail::MutexState> s) : state_(std::move(s)) {}

    std::shared_ptr<detail::MutexState> state_;
};

namespace detail {

struct MutexState final : WaitHost, std::enable_shared_from_this<MutexState> {
    std::mutex mutex;
    bool locked = false;
    std::deque<WaiterPtr<AsyncMutexGuard>> waiters;

    bool withdraw(const void* w) override;
    void unlock();
};

}  // namespace detail

class AsyncMutex {
public:
    AsyncMutex();
    AsyncMutex(const AsyncMutex&) = delete;
    AsyncMutex& operator=(const AsyncMutex&) = delete;

    // Waits for the lock (cancellable).
    asio::awaitable<AsyncMutexGuard> lock();
    // The lock if it is free and nobody waits for it, else an empty guard.
    AsyncMutexGuard try_lock();

    bool is_locked() const;
    std::size_t waiter_count() const;

private:
    static asio::awaitable<AsyncMutexGuard> lock_state(std::shared_ptr<detail::MutexState> s);

    std::shared_ptr<detail::MutexState> state_;
};

}  // namespace qx_ble_core::runtime
