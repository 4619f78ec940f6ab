/*
 * Holds the part of a task's state that does not depend on its result type: abort requests, the
 * end of the body, and the joiners waiting for it. finish() records the outcome under the mutex,
 * then wakes the joiners outside it. An exception is logged only if the handle is released before
 * any join has taken it.
 */
#include "runtime/task.hpp"

#include <asio/post.hpp>

#include "utils/logging.hpp"

namespace qx_ble_core::runtime {

namespace {
constexpr std::string_view kTarget = "qx_ble_core::runtime";

std::string describe(const std::exception_ptr& e) {
    try {
        std::rethrow_exception(e);
    } catch (const std::exception& ex) {
        return ex.what();
    } catch (...) {
        return "unknown exception";
    }
}
}  // namespace

std::string JoinError::message() const {
    if (is_aborted()) return "task was aborted";
    return describe(exception_);
}

void JoinError::rethrow() const {
    // A failure that carries no exception is thrown as TaskAborted too, since there is nothing to
    // rethrow.
    if (is_aborted() || !exception_) throw TaskAborted();
    std::rethrow_exception(exception_);
}

namespace detail {

void TaskStateBase::request_abort() {
    {
        std::lock_guard lock(mutex_);
        if (finished_ || abort_requested_) return;
        abort_requested_ = true;
    }
    // The signal belongs to the task's strand.
    asio::post(executor_, [self = shared_from_this()] { self->signal_.emit(asio::cancellation_type::terminal); });
}

bool TaskStateBase::abort_requested() const {
    std::lock_guard lock(mutex_);
    return abort_requested_;
}

bool TaskStateBase::is_finished() const {
    std::lock_guard lock(mutex_);
    return finished_;
}

void TaskStateBase::finish(std::exception_ptr e) {
    std::deque<WaiterPtr<std::monostate>> joiners;
    std::exception_ptr unobserved;
    {
        std::lock_guard lock(mutex_);
        finished_ = true;
        if (e) {
            // Both conditions are needed: a body that throws its own error after an abort request
            // counts as failed, and so does a cancellation error nobody requested through this
            // state.
            if (abort_requested_ && is_aborted(e))
                aborted_ = true;
            else
                error_ = std::move(e);
        }
        joiners.swap(joiners_);
        if (!handle_alive_) unobserved = take_unobserved_locked();
    }
    // Logged unlocked: a log sink may wait for locks of its own (the GIL).
    if (unobserved) log_unobserved(unobserved);
    for (auto& j : joiners) j->complete(std::monostate{});
}

void TaskStateBase::release_handle() {
    std::exception_ptr unobserved;
    {
        std::lock_guard lock(mutex_);
        handle_alive_ = false;
        // Whichever of finish() and release_handle() comes second does the logging; observed_
        // keeps it to one report.
        if (finished_) unobserved = take_unobserved_locked();
    }
    if (unobserved) log_unobserved(unobserved);
}

std::exception_ptr TaskStateBase::take_unobserved_locked() {
    if (!error_ || observed_) return nullptr;
    observed_ = true;
    return error_;
}

void TaskStateBase::log_unobserved(const std::exception_ptr& e) {
    corvane::log::error(kTarget, "Task failed and nobody joined it: {}", describe(e));
}

asio::awaitable<void> TaskStateBase::wait_finished() {
    if (is_finished()) co_return;
    auto self = shared_from_this();
    // Made apart from the co_await (see suspend).
    auto wait = suspend<std::monostate>(self, [self](WaiterPtr<std::monostate> w) {
        // The task may finish between the check above and this point. Under the lock, the waiter
        // either sees finished_ or is queued before finish() swaps the list out, so no wake-up is
        // lost.
        std::unique_lock lock(self->mutex_);
        if (self->finished_) {
            lock.unlock();
            w->complete(std::monostate{});
        } else {
            self->joiners_.push_back(std::move(w));
        }
    });
    co_await std::move(wait);
}

bool TaskStateBase::withdraw(const void* w) {
    // Once finish() has taken the list, the waiter is no longer in joiners_ and finish() completes
    // it.
    std::lock_guard lock(mutex_);
    return erase_waiter(joiners_, w);
}

std::optional<JoinError> TaskStateBase::take_error_locked() {
    if (aborted_) return JoinError::aborted();
    if (error_) {
        // A join counts as seeing the error, so dropping the handle later logs nothing. error_
        // stays stored, and a second join gets it again.
        observed_ = true;
        return JoinError::failed(error_);
    }
    return std::nullopt;
}

}  // namespace detail

}  // namespace qx_ble_core::runtime
