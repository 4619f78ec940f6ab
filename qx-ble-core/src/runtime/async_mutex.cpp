/*
 * A coroutine lock whose std::mutex is held only briefly, to guard the `locked` flag and the
 * waiter queue. Ownership travels as a guard: lock_state gives one at once or queues a waiter, and
 * releasing a guard ends in MutexState::unlock, which makes a new guard for the front waiter or
 * clears the flag.
 */
#include "runtime/async_mutex.hpp"

namespace qx_ble_core::runtime {

namespace detail {

bool MutexState::withdraw(const void* w) {
    std::lock_guard lock(mutex);
    return erase_waiter(waiters, w);
}

void MutexState::unlock() {
    WaiterPtr<AsyncMutexGuard> next;
    {
        std::lock_guard lock(mutex);
        if (waiters.empty()) {
            locked = false;
            return;
        }
        // The lock stays taken and passes to the oldest waiter.
        next = std::move(waiters.front());
        waiters.pop_front();
    }
    // Completed after unlocking, because a guard destroyed during this call would enter unlock()
    // again and need the same mutex.
    next->complete(AsyncMutexGuard(shared_from_this()));
}

}  // namespace detail

AsyncMutexGuard& AsyncMutexGuard::operator=(AsyncMutexGuard&& other) noexcept {
    if (this != &other) {
        unlock();
        state_ = std::move(other.state_);
    }
    return *this;
}

void AsyncMutexGuard::unlock() {
    // Moving empties state_ first, so a second call finds nothing to release.
    if (auto s = std::move(state_)) s->unlock();
}

AsyncMutex::AsyncMutex() : state_(std::make_shared<detail::MutexState>()) {}

// Passes the shared state rather than `this`, so a pending lock does not depend on the AsyncMutex
// object staying alive.
asio::awaitable<AsyncMutexGuard> AsyncMutex::lock() { return lock_state(state_); }

asio::awaitable<AsyncMutexGuard> AsyncMutex::lock_state(std::shared_ptr<detail::MutexState> s) {
    {
        std::lock_guard lock(s->mutex);
        if (!s->locked) {
            s->locked = true;
            co_return AsyncMutexGuard(s);
        }
    }
    // Made apart from the co_await (see suspend).
    auto wait = detail::suspend<AsyncMutexGuard>(s, [s](detail::WaiterPtr<AsyncMutexGuard> w) {
        // The holder may have released since the first check. Queuing without looking again could
        // leave this waiter with nobody to wake it.
        std::unique_lock lock(s->mutex);
        if (!s->locked) {
            s->locked = true;
            lock.unlock();
            w->complete(AsyncMutexGuard(s));
        } else {
            s->waiters.push_back(std::move(w));
        }
    });
    co_return co_await std::move(wait);
}

AsyncMutexGuard AsyncMutex::try_lock() {
    std::lock_guard lock(state_->mutex);
    if (state_->locked) return AsyncMutexGuard();
    state_->locked = true;
    return AsyncMutexGuard(state_);
}

bool AsyncMutex::is_locked() const {
    std::lock_guard lock(state_->mutex);
    return state_->locked;
}

std::size_t AsyncMutex::waiter_count() const {
    std::lock_guard lock(state_->mutex);
    return state_->waiters.size();
}

}  // namespace qx_ble_core::runtime
