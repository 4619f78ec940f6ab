// One-shot channel: one value from one sender to one receiver.
//
//   auto [tx, rx] = oneshot<Frame>();
//   tx.send(frame);                      // false when the receiver is gone
//   std::optional<Frame> f = co_await rx.recv();   // nullopt: sender dropped unsent
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "runtime/waiter.hpp"

namespace qx_ble_core::runtime {

namespace detail {

template <typename T>
struct OneshotState final : WaitHost {
    std::mutex mutex;
    std::optional<T> value;
    bool sent = false;
    bool sender_alive = true;
    bool receiver_alive = true;
    WaiterPtr<std::optional<T>> waiter;

    bool withdraw(const void* w) override {
        std::lock_guard lock(mutex);
        if (!waiter || waiter.get() != w) return false;
        waiter.reset();
        return true;
    }
};

}  // namespace detail

template <typename T>
class OneshotReceiver;

template <typename T>
class OneshotSender {
public:
    OneshotSender() = default;
    OneshotSender(OneshotSender&&) noexcept = default;
    OneshotSender& operator=(OneshotSender&& other) noexcept {
        if (this != &other) {
            drop();
            state_ = std::move(other.state_);
        }
        return *this;
    }
    ~OneshotSender() { drop(); }

    // Hands the value to the receiver. False when the receiver is gone or a
    // value was already sent; the argument is then left as it was (a moved
    // argument is only moved from on success).
    template <typename U = T>
    bool send(U&& value) {
        if (!state_) return false;
        detail::WaiterPtr<std::optional<T>> w;
        {
            std::lock_guard lock(state_->mutex);
            if (state_->sent || !state_->receiver_alive) return false;
            state_->sent = true;
            if (state_->waiter) {
                w = std::move(state_->waiter);
            } else {
                state_->value.emplace(std::forward<U>(value));
                return true;
            }
        }
        w->complete(std::optional<T>(std::forward<U>(value)));
        return true;
    }

    // True when the receiving end is gone (a send would fail).
    bool is_closed() const {
        if (!state_) return true;
        std::lock_guard lock(state_->mutex);
        return !state_->receiver_alive || state_->sent;
    }

    explicit operator bool() const noexcept { return state_ != nullptr; }

private:
    template <typename U>
    friend std::pair<OneshotSender<U>, OneshotReceiver<U>> oneshot();

    explicit OneshotSender(std::shared_ptr<detail::OneshotState<T>> s) : state_(std::move(s)) {}

    void drop() {
        if (!state_) return;
        detail::WaiterPtr<std::optional<T>> w;
        {
            std::lock_guard lock(state_->mutex);
            state_->sender_alive = false;
            if (!state_->sent) w = std::move(state_->waiter);
        }
        if (w) w->complete(std::nullopt);
        state_.reset();
    }

    std::shared_ptr<detail::OneshotState<T>> state_;
};

template <typename T>
class OneshotReceiver {
public:
    OneshotReceiver() = default;
    OneshotReceiver(OneshotReceiver&&) noexcept = default;
    OneshotReceiver& operator=(OneshotReceiver&& other) noexcept {
        if (this != &other) {
            close();
            state_ = std::move(other.state_);
        }
        return *this;
    }
    ~OneshotReceiver() { close(); }

    // Waits for the value. nullopt when the sender was dropped without
    // sending (or the value was already taken). Cancellable; a cancelled wait
    // leaves the channel intact, so a later recv still gets the value.
    asio::awaitable<std::optional<T>> recv() { return recv_from(state_); }

    // The value when it has arrived, else nullopt (without waiting).
    std::optional<T> try_recv() {
        if (!state_) return std::nullopt;
        std::lock_guard lock(state_->mutex);
        return take_locked(*state_);
    }

    // True when no value can come any more (the sender is gone unsent, or
    // the value was taken).
    bool is_closed() const {
        if (!state_) return true;
        std::lock_guard lock(state_->mutex);
        return !state_->value && !open_locked(*state_);
    }

    // Gives the wait up: a later send fails. A value already sent is dropped.
    void close() {
        if (!state_) return;
        std::optional<T> dropped;
        detail::WaiterPtr<std::optional<T>> w;
        {
            std::lock_guard lock(state_->mutex);
            state_->receiver_alive = false;
            dropped = std::move(state_->value);
            state_->value.reset();
            w = std::move(state_->waiter);
        }
        if (w) w->complete(std::nullopt);
        state_.reset();
    }

    explicit operator bool() const noexcept { return state_ != nullptr; }

private:
    template <typename U>
    friend std::pair<OneshotSender<U>, OneshotReceiver<U>> oneshot();

    explicit OneshotReceiver(std::shared_ptr<detail::OneshotState<T>> s) : state_(std::move(s)) {}

    static std::optional<T> take_locked(detail::OneshotState<T>& s) {
        std::optional<T> v = std::move(s.value);
        s.value.reset();
        return v;
    }
    static bool open_locked(const detail::OneshotState<T>& s) { return s.receiver_alive && !s.sent && s.sender_alive; }

    static asio::awaitable<std::optional<T>> recv_from(std::shared_ptr<detail::OneshotState<T>> s) {
        if (!s) co_return std::nullopt;
        {
            std::lock_guard lock(s->mutex);
            if (auto v = take_locked(*s)) co_return std::move(v);
            if (!open_locked(*s)) co_return std::nullopt;
        }
        // Made apart from the co_await (see suspend).
        auto wait = detail::suspend<std::optional<T>>(s, [s](detail::WaiterPtr<std::optional<T>> w) {
            std::unique_lock lock(s->mutex);
            if (auto v = take_locked(*s)) {
                lock.unlock();
                w->complete(std::move(v));
            } else if (!open_locked(*s) || s->waiter) {
                // Closed, or another coroutine already waits on this receiver.
                lock.unlock();
                w->complete(std::nullopt);
            } else {
                s->waiter = std::move(w);
            }
        });
        co_return co_await std::move(wait);
    }

    std::shared_ptr<detail::OneshotState<T>> state_;
};

template <typename T>
std::pair<OneshotSender<T>, OneshotReceiver<T>> oneshot() {
    auto s = std::make_shared<detail::OneshotState<T>>();
    return {OneshotSender<T>(s), OneshotReceiver<T>(s)};
}

}  // namespace qx_ble_core::runtime
