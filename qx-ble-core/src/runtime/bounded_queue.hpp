// Bounded multi-producer queue with one receiving end.
//
//   auto [tx, rx] = bounded_queue<Frame>(1024);
//   switch (tx.try_send(frame)) { case SendStatus::Full: ...; case SendStatus::Closed: ...; }
//   while (auto f = co_await rx.recv()) { ... }   // nullopt: closed and drained
//   if (co_await tx.send(item) == SendStatus::Closed) { ... }   // waits for room
//
// Closed for sending when the receiver closes it or is dropped, when a
// sender calls close(), or when the last sender is dropped. The receiver still
// gets every item queued before, then nullopt; dropping the receiver discards
// what is left. A sender waiting in send() for room is woken by every
// item received and by the close; it gives up with Closed.
//
// Made with ReceiverWake::Here, a try_send from the receiver's own thread on
// a single-worker runtime gives the item to a receiver waiting in
// recv_handling right there: its handler takes the item before try_send
// returns and the receiver goes on waiting, with no queued hand-over. A
// handler that declines the item (returns false) ends the wait with it
// instead, resumed as any completion is; later items queue behind it. The
// senders of such a queue call try_send holding no lock the handler takes.
#pragma once

#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string_view>
#include <utility>

#include "runtime/waiter.hpp"

namespace qx_ble_core::runtime {

enum class SendStatus { Sent, Full, Closed };

enum class ReceiverWake { Queued, Here };

template <typename T>
class QueueSender;
template <typename T>
class QueueReceiver;

// Throws std::invalid_argument for a capacity of 0.
template <typename T>
std::pair<QueueSender<T>, QueueReceiver<T>> bounded_queue(std::size_t capacity, ReceiverWake wake = ReceiverWake::Queued);

// The texts a refused send is described with.
constexpr std::string_view to_string(SendStatus s) {
    switch (s) {
        case SendStatus::Sent: return "sent";
        case SendStatus::Full: return "no available capacity";
        case SendStatus::Closed: return "channel closed";
    }
    return "";
}

namespace detail {

template <typename T>
struct QueueState final : WaitHost {
    QueueState(std::size_t cap, ReceiverWake w) : capacity(cap), wake_here(w == ReceiverWake::Here) {}

    std::mutex mutex;
    const std::size_t capacity;
    const bool wake_here;
    std::deque<T> items;
    std::size_t senders = 1;
    bool closed = false;  // no more sends accepted
    std::deque<WaiterPtr<std::optional<T>>> waiters;
    // The handler of a receiver waiting in recv_handling, and its waiter.
    std::function<bool(T&)>* handler = nullptr;
    const void* handler_waiter = nullptr;
    // Senders waiting for room; woken to try again.
    std::deque<WaiterPtr<bool>> send_waiters;

    bool withdraw(const void* w) override {
        std::lock_guard lock(mutex);
        forget_handler_locked(w);
        return erase_waiter(waiters, w) || erase_waiter(send_waiters, w);
    }

    // Caller holds the lock; the waiter `w` is leaving the list.
    void forget_handler_locked(const void* w) {
        if (handler_waiter == w) {
            handler = nullptr;
            handler_waiter = nullptr;
        }
    }

    // Caller holds the lock and the list is not empty.
    WaiterPtr<std::optional<T>> take_front_waiter_locked() {
        auto w = std::move(waiters.front());
        waiters.pop_front();
        forget_handler_locked(w.get());
        return w;
    }

    // Caller holds the lock. Marks the queue closed and hands back the
    // waiters to wake (receivers can only wait while the queue is empty).
    std::deque<WaiterPtr<std::optional<T>>> close_locked(std::deque<WaiterPtr<bool>>& senders) {
        closed = true;
        senders = take_send_waiters();
        auto ws = std::move(waiters);
        waiters.clear();
        handler = nullptr;
        handler_waiter = nullptr;
        return ws;
    }

    // Caller holds the lock; an item has just left. Every waiting sender
    // tries again (there are few), so no wake-up is lost to one that gives up.
    std::deque<WaiterPtr<bool>> take_send_waiters() {
        auto ws = std::move(send_waiters);
        send_waiters.clear();
        return ws;
    }
};

inline void wake_senders(std::deque<WaiterPtr<bool>> ws) {
    for (auto& w : ws) w->complete(true);
}

template <typename T>
void wake_closed(std::deque<WaiterPtr<std::optional<T>>> ws, std::deque<WaiterPtr<bool>> senders) {
    for (auto& w : ws) w->complete(std::nullopt);
    wake_senders(std::move(senders));
}

}  // namespace detail

template <typename T>
class QueueSender {
public:
    QueueSender() = default;
    QueueSender(const QueueSender& other) : state_(other.state_) {
        if (state_) {
            std::lock_guard lock(state_->mutex);
            ++state_->senders;
        }
    }
    QueueSender(QueueSender&&) noexcept = default;
    QueueSender& operator=(QueueSender other) noexcept {
        std::swap(state_, other.state_);
        return *this;
    }
    ~QueueSender() { drop(); }

    // Offers the item without waiting. On Full or Closed the argument is
    // left as it was (a moved argument is only moved from when Sent).
    template <typename U = T>
    SendStatus try_send(U&& item) {
        if (!state_) return SendStatus::Closed;
        detail::WaiterPtr<std::optional<T>> w;
        {
            std::unique_lock lock(state_->mutex);
            if (state_->closed) return SendStatus::Closed;
            if (state_->waiters.empty()) {
                if (state_->items.size() >= state_->capacity) return SendStatus::Full;
                state_->items.emplace_back(std::forward<U>(item));
                return SendStatus::Sent;
            }
            if (state_->wake_here && state_->handler && state_->handler_waiter == state_->waiters.front().get() &&
                state_->waiters.front()->resumes_here()) {
                // The receiver's own thread: its handler takes the item and
                // the receiver goes on waiting.
                auto* handler = state_->handler;
                const void* waiter = state_->handler_waiter;
                lock.unlock();
                hand_to(*handler, waiter, std::forward<U>(item));
                return SendStatus::Sent;
            }
            w = state_->take_front_waiter_locked();
        }
        w->complete(std::optional<T>(std::forward<U>(item)));
        return SendStatus::Sent;
    }

    // Waits for room, then queues the item: Sent, or Closed once the queue
    // is closed (the item is then dropped). Cancellable: a cancelled send
    // has queued nothing.
    asio::awaitable<SendStatus> send(T item) { return send_to(state_, std::move(item)); }

    // Closes the queue for every sender; the receiver drains what is queued.
    void close() {
        if (!state_) return;
        std::unique_lock lock(state_->mutex);
        std::deque<detail::WaiterPtr<bool>> senders;
        auto ws = state_->close_locked(senders);
        lock.unlock();
        detail::wake_closed<T>(std::move(ws), std::move(senders));
    }

    bool is_closed() const {
        if (!state_) return true;
        std::lock_guard lock(state_->mutex);
        return state_->closed;
    }

    std::size_t capacity() const { return state_ ? state_->capacity : 0; }
    explicit operator bool() const noexcept { return state_ != nullptr; }

private:
    template <typename U>
    friend std::pair<QueueSender<U>, QueueReceiver<U>> bounded_queue(std::size_t, ReceiverWake);

    explicit QueueSender(std::shared_ptr<detail::QueueState<T>> s) : state_(std::move(s)) {}

    // Runs the waiting receiver's handler on the item. A handler that throws
    // ends the receiver's wait with its exception, as if its body had thrown;
    // one that declines the item ends the wait with the item.
    template <typename U>
    void hand_to(std::function<bool(T&)>& handler, const void* waiter, U&& item) {
        T v(std::forward<U>(item));
        std::exception_ptr failed;
        try {
            if (handler(v)) return;
        } catch (...) {
            failed = std::current_exception();
        }
        detail::WaiterPtr<std::optional<T>> w;
        {
            std::lock_guard lock(state_->mutex);
            if (!state_->waiters.empty() && state_->waiters.front().get() == waiter)
                w = state_->take_front_waiter_locked();
            else if (!failed)
                state_->items.emplace_front(std::move(v));  // the wait went meanwhile: first in line
        }
        if (!w) return;
        if (failed)
            w->fail(std::move(failed));
        else
            w->complete(std::optional<T>(std::move(v)));
    }

    static asio::awaitable<SendStatus> send_to(std::shared_ptr<detail::QueueState<T>> s, T item) {
        if (!s) co_return SendStatus::Closed;
        for (;;) {
            detail::WaiterPtr<std::optional<T>> receiver;
            {
                std::lock_guard lock(s->mutex);
                if (s->closed) co_return SendStatus::Closed;
                if (!s->waiters.empty()) {
                    receiver = s->take_front_waiter_locked();
                } else if (s->items.size() < s->capacity) {
                    s->items.emplace_back(std::move(item));
                    co_return SendStatus::Sent;
                }
            }
            if (receiver) {
                receiver->complete(std::optional<T>(std::move(item)));
                co_return SendStatus::Sent;
            }
            // Made apart from the co_await (see suspend).
            auto wait = detail::suspend<bool>(s, [s](detail::WaiterPtr<bool> w) {
                std::unique_lock lock(s->mutex);
                if (s->closed || s->items.size() < s->capacity || !s->waiters.empty()) {
                    lock.unlock();
                    w->complete(true);  // look again
                } else {
                    s->send_waiters.push_back(std::move(w));
                }
            });
            co_await std::move(wait);
        }
    }

    void drop() {
        if (!state_) return;
        std::deque<detail::WaiterPtr<std::optional<T>>> ws;
        std::deque<detail::WaiterPtr<bool>> senders;
        {
            std::lock_guard lock(state_->mutex);
            if (--state_->senders == 0) ws = state_->close_locked(senders);
        }
        detail::wake_closed<T>(std::move(ws), std::move(senders));
        state_.reset();
    }

    std::shared_ptr<detail::QueueState<T>> state_;
};

template <typename T>
class QueueReceiver {
public:
    QueueReceiver() = default;
    QueueReceiver(QueueReceiver&&) noexcept = default;
    QueueReceiver& operator=(QueueReceiver&& other) noexcept {
        if (this != &other) {
            drop();
            state_ = std::move(other.state_);
        }
        return *this;
    }
    ~QueueReceiver() { drop(); }

    // The next item in queue order; nullopt once the queue is closed and
    // empty. Cancellable: an item is never lost to a cancelled wait.
    asio::awaitable<std::optional<T>> recv() { return recv_from(state_, nullptr); }

    // As recv; meanwhile items that a sender can hand over on this
    // receiver's own thread (see ReceiverWake::Here) go to `handler` there
    // and then, in order, and the wait goes on while it returns true; an item
    // it returns false for (left as it was) is the one this wait completes
    // with. `handler` must outlive the wait; it runs while this coroutine is
    // suspended.
    asio::awaitable<std::optional<T>> recv_handling(std::function<bool(T&)>& handler) {
        return recv_from(state_, &handler);
    }

    std::optional<T> try_recv() {
        if (!state_) return std::nullopt;
        std::unique_lock lock(state_->mutex);
        if (state_->items.empty()) return std::nullopt;
        return pop_and_wake(*state_, lock);
    }

    // Refuses further sends; the items already queued can still be received.
    void close() {
        if (!state_) return;
        std::unique_lock lock(state_->mutex);
        std::deque<detail::WaiterPtr<bool>> senders;
        auto ws = state_->close_locked(senders);
        lock.unlock();
        detail::wake_closed<T>(std::move(ws), std::move(senders));
    }

    std::size_t size() const {
        if (!state_) return 0;
        std::lock_guard lock(state_->mutex);
        return state_->items.size();
    }

    // Closed for sending: what is queued is all that will come.
    bool is_closed() const {
        if (!state_) return true;
        std::lock_guard lock(state_->mutex);
        return state_->closed;
    }

    // Closed and drained: recv would answer nullopt at once.
    bool is_finished() const {
        if (!state_) return true;
        std::lock_guard lock(state_->mutex);
        return state_->closed && state_->items.empty();
    }

    explicit operator bool() const noexcept { return state_ != nullptr; }

private:
    template <typename U>
    friend std::pair<QueueSender<U>, QueueReceiver<U>> bounded_queue(std::size_t, ReceiverWake);

    explicit QueueReceiver(std::shared_ptr<detail::QueueState<T>> s) : state_(std::move(s)) {}

    static std::optional<T> pop_locked(detail::QueueState<T>& s) {
        std::optional<T> v(std::move(s.items.front()));
        s.items.pop_front();
        return v;
    }

    // Takes the front item and wakes the senders waiting for room, outside the lock.
    static std::optional<T> pop_and_wake(detail::QueueState<T>& s, std::unique_lock<std::mutex>& lock) {
        auto v = pop_locked(s);
        auto senders = s.take_send_waiters();
        lock.unlock();
        detail::wake_senders(std::move(senders));
        return v;
    }

    static asio::awaitable<std::optional<T>> recv_from(std::shared_ptr<detail::QueueState<T>> s,
                                                       std::function<bool(T&)>* handler) {
        if (!s) co_return std::nullopt;
        {
            std::unique_lock lock(s->mutex);
            if (!s->items.empty()) co_return pop_and_wake(*s, lock);
            if (s->closed) co_return std::nullopt;
        }
        // Made apart from the co_await (see suspend).
        auto wait = detail::suspend<std::optional<T>>(s, [s, handler](detail::WaiterPtr<std::optional<T>> w) {
            std::unique_lock lock(s->mutex);
            if (!s->items.empty()) {
                w->complete(pop_and_wake(*s, lock));
            } else if (s->closed) {
                lock.unlock();
                w->complete(std::nullopt);
            } else {
                if (handler && s->waiters.empty()) {
                    s->handler = handler;
                    s->handler_waiter = w.get();
                }
                s->waiters.push_back(std::move(w));
            }
        });
        co_return co_await std::move(wait);
    }

    void drop() {
        if (!state_) return;
        std::deque<T> discarded;
        std::deque<detail::WaiterPtr<std::optional<T>>> ws;
        std::deque<detail::WaiterPtr<bool>> senders;
        {
            std::lock_guard lock(state_->mutex);
            ws = state_->close_locked(senders);
            discarded.swap(state_->items);
        }
        detail::wake_closed<T>(std::move(ws), std::move(senders));
        state_.reset();
    }

    std::shared_ptr<detail::QueueState<T>> state_;
};

template <typename T>
std::pair<QueueSender<T>, QueueReceiver<T>> bounded_queue(std::size_t capacity, ReceiverWake wake) {
    if (capacity == 0) throw std::invalid_argument("bounded_queue: capacity must be greater than 0");
    auto s = std::make_shared<detail::QueueState<T>>(capacity, wake);
    return {QueueSender<T>(s), QueueReceiver<T>(s)};
}

}  // namespace qx_ble_core::runtime
