// Tasks: coroutines started on an executor, with handles that can abort and
// join them without owning them.
//
//   TaskHandle<int> h = spawn_on(ex, compute());
//   h.abort();                                // cancel at the next suspension
//   JoinResult<int> r = co_await h.join();    // value, aborted, or the body's exception
//
// Dropping the handle leaves the task running. Each task runs on a strand of
// its own (on a runtime with a single worker, which serialises it already, on
// the io_context itself), so an abort (delivered through Asio's cancellation
// slots) never races with the body. Aborting makes the waiting operation complete with
// operation_aborted, which unwinds the body, running its destructors; every
// wait of this folder, Asio's timers and sockets take part.
#pragma once

#include <deque>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>

#include <asio/any_io_executor.hpp>
#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/co_spawn.hpp>
#include <asio/strand.hpp>

#include "runtime/waiter.hpp"

namespace qx_ble_core::runtime {

// Thrown by JoinResult::get() for an aborted task.
class TaskAborted : public std::runtime_error {
public:
    TaskAborted() : std::runtime_error("task was aborted") {}
};

class JoinError {
public:
    enum class Kind { Aborted, Failed };

    static JoinError aborted() { return JoinError(Kind::Aborted, nullptr); }
    static JoinError failed(std::exception_ptr e) { return JoinError(Kind::Failed, std::move(e)); }

    Kind kind() const noexcept { return kind_; }
    bool is_aborted() const noexcept { return kind_ == Kind::Aborted; }
    bool is_failed() const noexcept { return kind_ == Kind::Failed; }
    // The body's exception (Failed only).
    const std::exception_ptr& exception() const noexcept { return exception_; }
    // "task was aborted", or the what() of the body's exception.
    std::string message() const;
    // Throws TaskAborted or the body's exception.
    [[noreturn]] void rethrow() const;

private:
    JoinError(Kind k, std::exception_ptr e) : kind_(k), exception_(std::move(e)) {}
    Kind kind_;
    std::exception_ptr exception_;
};

// What joining a task yields.
template <typename T>
class JoinResult {
    using Stored = std::conditional_t<std::is_void_v<T>, std::monostate, T>;

public:
    JoinResult(JoinError e) : v_(std::in_place_index<1>, std::move(e)) {}
    template <typename U = Stored>
        requires(!std::is_void_v<T>)
    explicit JoinResult(U&& value) : v_(std::in_place_index<0>, std::forward<U>(value)) {}
    static JoinResult success()
        requires std::is_void_v<T>
    {
        return JoinResult(std::in_place_index<0>);
    }

    bool ok() const noexcept { return v_.index() == 0; }
    explicit operator bool() const noexcept { return ok(); }
    bool is_aborted() const noexcept { return !ok() && error().is_aborted(); }

    template <typename U = T>
        requires(!std::is_void_v<U>)
    U& value() & {
        return std::get<0>(v_);
    }
    template <typename U = T>
        requires(!std::is_void_v<U>)
    U&& value() && {
        return std::get<0>(std::move(v_));
    }
    const JoinError& error() const { return std::get<1>(v_); }

    // The value, or throws (TaskAborted, or the body's exception).
    T get() && {
        if (!ok()) error().rethrow();
        if constexpr (!std::is_void_v<T>) return std::get<0>(std::move(v_));
    }

private:
    explicit JoinResult(std::in_place_index_t<0>) : v_(std::in_place_index<0>) {}
    std::variant<Stored, JoinError> v_;
};

namespace detail {

class TaskStateBase : public WaitHost, public std::enable_shared_from_this<TaskStateBase> {
public:
    explicit TaskStateBase(asio::any_io_executor ex) : executor_(std::move(ex)) {}
    TaskStateBase(const TaskStateBase&) = delete;
    virtual ~TaskStateBase() = default;

    void request_abort();
    bool abort_requested() const;
    bool is_finished() const;
    asio::cancellation_slot cancellation_slot() { return signal_.slot(); }

    // On the task's strand, once the body has ended (its value stored).
    void finish(std::exception_ptr e);
    // The owning handle is gone: an exception nobody will see is logged.
    void release_handle();
    // Completes once the task has finished (cancellable).
    asio::awaitable<void> wait_finished();

    bool withdraw(const void* w) override;

protected:
    // Caller holds the lock. The error part of a join, if any.
    std::optional<JoinError> take_error_locked();

    mutable std::mutex mutex_;
    bool value_taken_ = false;

private:
    std::exception_ptr take_unobserved_locked();
    static void log_unobserved(const std::exception_ptr& e);

    const asio::any_io_executor executor_;
    asio::cancellation_signal signal_;  // emitted on executor_ only
    bool abort_requested_ = false;
    bool finished_ = false;
    bool aborted_ = false;
    bool handle_alive_ = true;
    bool observed_ = false;
    std::exception_ptr error_;
    std::deque<WaiterPtr<std::monostate>> joiners_;
};

template <typename T>
class TaskState final : public TaskStateBase {
public:
    using TaskStateBase::TaskStateBase;

    template <typename U>
    void set_value(U&& v)
        requires(!std::is_void_v<T>)
    {
        std::lock_guard lock(mutex_);
        value_.emplace(std::forward<U>(v));
    }

    JoinResult<T> take() {
        std::lock_guard lock(mutex_);
        if (auto e = take_error_locked()) return JoinResult<T>(std::move(*e));
        if constexpr (std::is_void_v<T>) {
            return JoinResult<T>::success();
        } else {
            if (!value_) return JoinResult<T>(JoinError::failed(std::make_exception_ptr(std::logic_error("task result already taken"))));
            JoinResult<T> r(std::move(*value_));
            value_.reset();
            return r;
        }
    }

private:
    std::optional<std::conditional_t<std::is_void_v<T>, std::monostate, T>> value_;
};

template <typename T>
asio::awaitable<void> run_task(std::shared_ptr<TaskState<T>> s, asio::awaitable<T> body) {
    // Aborted before it could start: the body never runs.
    if (s->abort_requested()) std::rethrow_exception(detail::aborted_exception());
    if constexpr (std::is_void_v<T>) {
        co_await std::move(body);
    } else {
        s->set_value(co_await std::move(body));
    }
}

// Keeps a coroutine lambda (and its captures) alive while its coroutine runs.
template <typename F>
auto call_owned(F f) -> std::invoke_result_t<F&>
    requires(!std::is_void_v<typename std::invoke_result_t<F&>::value_type>)
{
    co_return co_await f();
}
template <typename F>
auto call_owned(F f) -> std::invoke_result_t<F&>
    requires std::is_void_v<typename std::invoke_result_t<F&>::value_type>
{
    co_await f();
}

template <typename F>
concept AwaitableFactory = requires(F& f) {
    { f() } -> std::same_as<asio::awaitable<typename std::invoke_result_t<F&>::value_type>>;
};

}  // namespace detail

// Copyable right to abort a task and ask whether it has finished.
class AbortHandle {
public:
    AbortHandle() = default;
    void abort() const {
        if (state_) state_->request_abort();
    }
    bool is_finished() const { return !state_ || state_->is_finished(); }

private:
    template <typename T>
    friend class TaskHandle;
    explicit AbortHandle(std::shared_ptr<detail::TaskStateBase> s) : state_(std::move(s)) {}
    std::shared_ptr<detail::TaskStateBase> state_;
};

template <typename T = void>
class TaskHandle {
public:
    TaskHandle() = default;
    TaskHandle(TaskHandle&&) noexcept = default;
    TaskHandle& operator=(TaskHandle&& other) noexcept {
        if (this != &other) {
            release();
            state_ = std::move(other.state_);
        }
        return *this;
    }
    ~TaskHandle() { release(); }

    // Requests cancellation: the body is unwound at its next suspension
    // point (at once when it is waiting). Does nothing once it has finished.
    void abort() const {
        if (state_) state_->request_abort();
    }
    bool is_finished() const { return !state_ || state_->is_finished(); }
    bool valid() const noexcept { return state_ != nullptr; }
    AbortHandle abort_handle() const { return AbortHandle(state_); }

    // Waits for the end of the task: its value (taken by the first join),
    // an aborted error, or the body's exception. Cancellable. An abort of a
    // task that finished anyway leaves its value.
    asio::awaitable<JoinResult<T>> join() {
        if (!state_) throw std::logic_error("join of an empty task handle");
        return join_state(state_);
    }

private:
    static asio::awaitable<JoinResult<T>> join_state(std::shared_ptr<detail::TaskState<T>> s) {
        co_await s->wait_finished();
        co_return s->take();
    }

    template <typename U>
    friend TaskHandle<U> spawn_serialised_on(asio::any_io_executor ex, asio::awaitable<U> body);

    explicit TaskHandle(std::shared_ptr<detail::TaskState<T>> s) : state_(std::move(s)) {}

    void release() {
        if (auto s = std::move(state_)) s->release_handle();
    }

    std::shared_ptr<detail::TaskState<T>> state_;
};

// Starts `body` as a task on an executor that already runs one handler at a
// time (a strand, or an io_context run by a single thread), with no strand of
// its own, and returns its handle at once.
template <typename T>
TaskHandle<T> spawn_serialised_on(asio::any_io_executor ex, asio::awaitable<T> body) {
    auto s = std::make_shared<detail::TaskState<T>>(ex);
    asio::co_spawn(ex, detail::run_task<T>(s, std::move(body)),
                   asio::bind_cancellation_slot(s->cancellation_slot(), [s](std::exception_ptr e) { s->finish(std::move(e)); }));
    return TaskHandle<T>(std::move(s));
}

// The same on a strand of `ex` of its own.
template <typename T, typename Executor>
TaskHandle<T> spawn_on(const Executor& ex, asio::awaitable<T> body) {
    return spawn_serialised_on(asio::any_io_executor(asio::make_strand(ex)), std::move(body));
}

// Starts the coroutine that `f()` returns, keeping `f` (a lambda and its
// captures) alive until the task ends.
template <typename Executor, detail::AwaitableFactory F>
auto spawn_on(const Executor& ex, F f) {
    return spawn_on(ex, detail::call_owned(std::move(f)));
}

}  // namespace qx_ble_core::runtime
