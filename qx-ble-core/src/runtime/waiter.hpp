// The suspension point of the primitives that keep waiters: the async mutex,
// the bounded queue, the broadcast and oneshot channels, and task joins.
//
// A coroutine that has to wait suspends in suspend() with a Waiter, which the
// primitive links into its list under its own lock. Whoever unlinks it (a
// sender, a close, a cancellation) owns its completion, so a waiter is
// completed exactly once and a value handed to it is never lost to a race.
// The completion is always queued to the waiting coroutine's executor, never
// run inline, and the cancellation slot is cleared there: the slot is only
// ever touched on that executor, never from the thread that completes the
// wait. It is queued as a continuation (defer): completed from a worker of
// the same runtime, the waiter runs on that worker once the current handler
// returns, instead of waking another worker for it; from any other thread
// it is an ordinary post. resumes_here tells a primitive that the calling
// thread is the only one that runs the waiter's executor (the bounded queue
// then hands items to a waiting receiver's handler in place).
#pragma once

#include <exception>
#include <memory>
#include <system_error>
#include <utility>

#include <asio/associated_cancellation_slot.hpp>
#include <asio/associated_executor.hpp>
#include <asio/async_result.hpp>
#include <asio/awaitable.hpp>
#include <asio/cancellation_type.hpp>
#include <asio/error.hpp>
#include <asio/defer.hpp>
#include <asio/execution/outstanding_work.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <asio/prefer.hpp>
#include <asio/use_awaitable.hpp>

#include "runtime/unique_function.hpp"

namespace qx_ble_core::runtime::detail {

// The exception a cancelled wait completes with (what asio's own operations
// throw). Made once and never destroyed: building a system_error asks its
// error category for the message, and tasks aborted while the process exits
// would reach a category already destroyed.
inline const std::exception_ptr& aborted_exception() {
    static const auto* e =
        new std::exception_ptr(std::make_exception_ptr(std::system_error(asio::error::operation_aborted)));
    return *e;
}

inline bool is_aborted(const std::exception_ptr& e) {
    if (!e) return false;
    try {
        std::rethrow_exception(e);
    } catch (const std::system_error& err) {
        return err.code() == asio::error::operation_aborted;
    } catch (...) {
        return false;
    }
}

// A primitive that keeps waiters. `withdraw` is called when a waiter's
// operation is cancelled: it takes the waiter off its list under the
// primitive's lock and answers whether it was still there (and so is now the
// caller's to complete).
class WaitHost {
public:
    virtual bool withdraw(const void* waiter) = 0;

protected:
    ~WaitHost() = default;
};

// True on the one worker of a single-worker runtime whose io_context is `context`.
bool runs_alone_here(const asio::execution_context* context) noexcept;

// The io_context behind a plain (unstranded) io_context executor, else nullptr.
template <typename Executor>
const asio::execution_context* plain_io_context(const Executor& ex) {
    if constexpr (requires { ex.template target<asio::io_context::executor_type>(); }) {
        if (const auto* io = ex.template target<asio::io_context::executor_type>()) return &io->context();
    }
    return nullptr;
}

// One suspended coroutine. `Payload` must be default-constructible: it is
// what the coroutine receives (the exception, when set, is thrown instead).
template <typename Payload>
class Waiter {
public:
    template <typename Handler>
    explicit Waiter(Handler handler) {
        auto assoc = asio::get_associated_executor(handler);
        home_ = plain_io_context(assoc);
        auto ex = asio::prefer(assoc, asio::execution::outstanding_work.tracked);
        fire_ = [h = std::move(handler), ex = std::move(ex)](std::exception_ptr e, Payload p) mutable {
            asio::defer(ex, [h = std::move(h), e = std::move(e), p = std::move(p)]() mutable {
                asio::get_associated_cancellation_slot(h).clear();
                std::move(h)(std::move(e), std::move(p));
            });
        };
    }

    Waiter(const Waiter&) = delete;
    Waiter& operator=(const Waiter&) = delete;

    // Call only after unlinking the waiter (at most once).
    void complete(Payload p) { fire(nullptr, std::move(p)); }
    void fail(std::exception_ptr e) { fire(std::move(e), Payload{}); }
    // Whether the calling thread is the only one that runs the waiting
    // coroutine's executor (the one worker of its single-worker runtime).
    bool resumes_here() const { return home_ && runs_alone_here(home_); }

private:
    void fire(std::exception_ptr e, Payload p) {
        auto f = std::move(fire_);
        if (f) f(std::move(e), std::move(p));
    }

    const asio::execution_context* home_ = nullptr;
    UniqueFunction<void(std::exception_ptr, Payload)> fire_;
};

template <typename Payload>
using WaiterPtr = std::shared_ptr<Waiter<Payload>>;

template <typename Payload>
struct WithdrawOnCancel {
    std::weak_ptr<WaitHost> host;
    std::weak_ptr<Waiter<Payload>> waiter;

    void operator()(asio::cancellation_type_t type) {
        if ((type & (asio::cancellation_type::terminal | asio::cancellation_type::partial |
                     asio::cancellation_type::total)) == asio::cancellation_type::none)
            return;
        auto h = host.lock();
        auto w = waiter.lock();
        if (h && w && h->withdraw(w.get())) w->fail(aborted_exception());
    }
};

// Suspends the calling coroutine. `enqueue(WaiterPtr<Payload>)` runs on the
// coroutine's thread once it has suspended; it must, under the host's lock,
// either complete the waiter at once or link it where a later event finds it.
// Cancelling the coroutine withdraws a linked waiter and throws
// std::system_error(operation_aborted) in it.
//
// Call it in a statement of its own and co_await the result after:
// g++ 12 destroys an aggregate or capturing-lambda temporary twice when it
// sits in the same full-expression as a co_await (a coroutine's default
// argument is such a temporary too).
template <typename Payload, typename Enqueue>
struct SuspendInitiation {
    std::weak_ptr<WaitHost> host;
    Enqueue enqueue;

    template <typename Handler>
    void operator()(Handler handler) {
        auto slot = asio::get_associated_cancellation_slot(handler);
        auto w = std::make_shared<Waiter<Payload>>(std::move(handler));
        if (slot.is_connected()) slot.template emplace<WithdrawOnCancel<Payload>>(WithdrawOnCancel<Payload>{host, w});
        enqueue(std::move(w));
    }
};

template <typename Payload, typename Enqueue>
asio::awaitable<Payload> suspend(std::weak_ptr<WaitHost> host, Enqueue enqueue) {
    return asio::async_initiate<const asio::use_awaitable_t<>&, void(std::exception_ptr, Payload)>(
        SuspendInitiation<Payload, Enqueue>{std::move(host), std::move(enqueue)}, asio::use_awaitable);
}

// Removes `w` from a sequence container of WaiterPtrs; true when it was there.
template <typename Container>
bool erase_waiter(Container& c, const void* w) {
    for (auto it = c.begin(); it != c.end(); ++it) {
        if (it->get() == w) {
            c.erase(it);
            return true;
        }
    }
    return false;
}

}  // namespace qx_ble_core::runtime::detail
