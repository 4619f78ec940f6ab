// One result that comes from outside the runtime (a C library's callback,
// another thread), awaited by one coroutine that may be cancelled: the shape
// of a C-callback operation.
//
//   auto done = Completion<Reply>::make();
//   // g++ 12: see suspend() in waiter.hpp
//   auto wait = done->wait([done, op] { op->start(done); },   // once suspended
//                          [op] { op->stop(); });             // cancelled first
//   Reply r = co_await std::move(wait);   // std::system_error(operation_aborted) when cancelled
//
//   done->complete(std::move(reply));     // the operation's callback, any thread
//
// The result and a cancellation race for the waiting coroutine under the
// completion's lock; whichever comes first ends the wait and the other finds
// it over: complete() then answers false and drops its value, and on_cancel
// does not run. So on_cancel runs exactly when the wait throws
// operation_aborted, and a value complete() accepted always reaches the
// coroutine.
//
// `start` runs on the coroutine's thread once it has suspended, and may
// complete at once. `on_cancel` runs on the thread that cancels, before the
// coroutine resumes; it asks the operation to stop, whose callback may still
// come and find the wait over. Either may be empty. The coroutine resumes on
// its own executor, queued, never inside complete() (as every wait of this
// folder, see waiter.hpp).
//
// A result completed before the wait is kept: the wait returns it at once
// and runs neither function. One result and one wait per completion: a
// second complete() answers false, a second wait throws std::logic_error.
// The wait holds the completion; both functions are dropped once it is over,
// so they may hold what holds the completion. T must be
// default-constructible.
#pragma once

#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <type_traits>
#include <utility>

#include "runtime/unique_function.hpp"
#include "runtime/waiter.hpp"

namespace qx_ble_core::runtime {

template <typename T>
class Completion final : public detail::WaitHost, public std::enable_shared_from_this<Completion<T>> {
    static_assert(std::is_default_constructible_v<T>, "a cancelled wait is failed with a default T");

public:
    static std::shared_ptr<Completion> make() { return std::shared_ptr<Completion>(new Completion()); }

    // The result; std::system_error(operation_aborted) when cancelled first.
    asio::awaitable<T> wait(UniqueFunction<void()> start, UniqueFunction<void()> on_cancel) {
        auto self = this->shared_from_this();
        return detail::suspend<T>(self, [self, start = std::move(start), on_cancel = std::move(on_cancel)](
                                            detail::WaiterPtr<T> w) mutable {
            self->link(std::move(w), std::move(start), std::move(on_cancel));
        });
    }

    // Hands the value to the wait, or keeps it for the wait to come; false,
    // dropping it, once the wait is over or another value came first.
    bool complete(T value) {
        detail::WaiterPtr<T> w;
        UniqueFunction<void()> on_cancel;  // released outside the lock
        {
            std::lock_guard lock(mutex_);
            if (state_ == State::Idle) {
                value_.emplace(std::move(value));
                state_ = State::Ready;
                return true;
            }
            if (state_ != State::Waiting) return false;
            w = std::move(waiter_);
            on_cancel = std::move(on_cancel_);
            state_ = State::Over;
        }
        w->complete(std::move(value));
        return true;
    }

private:
    enum class State { Idle, Ready, Waiting, Over };

    Completion() = default;

    // A cancellation of the wait.
    bool withdraw(const void* w) override {
        UniqueFunction<void()> on_cancel;
        {
            std::lock_guard lock(mutex_);
            if (state_ != State::Waiting || waiter_.get() != w) return false;
            waiter_.reset();
            on_cancel = std::move(on_cancel_);
            state_ = State::Over;
        }
        if (on_cancel) on_cancel();
        return true;
    }

    void link(detail::WaiterPtr<T> w, UniqueFunction<void()> start, UniqueFunction<void()> on_cancel) {
        std::unique_lock lock(mutex_);
        if (state_ == State::Idle) {
            waiter_ = std::move(w);
            on_cancel_ = std::move(on_cancel);
            state_ = State::Waiting;
            lock.unlock();
            if (start) start();
            return;
        }
        if (state_ == State::Ready) {
            T value = std::move(*value_);
            value_.reset();
            state_ = State::Over;
            lock.unlock();
            w->complete(std::move(value));
            return;
        }
        lock.unlock();
        w->fail(std::make_exception_ptr(std::logic_error("a completion is waited for once")));
    }

    std::mutex mutex_;
    State state_ = State::Idle;
    std::optional<T> value_;                // Ready
    detail::WaiterPtr<T> waiter_;           // Waiting
    UniqueFunction<void()> on_cancel_;      // Waiting
};

}  // namespace qx_ble_core::runtime
