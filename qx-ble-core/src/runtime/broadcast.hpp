// Broadcast channel: every receiver gets its own copy of every item sent
// after it subscribed. The channel keeps the last `capacity` items; a
// receiver that falls further behind is told how many it missed (Lagged) and
// goes on with the oldest item still kept. An item is released as soon as
// every receiver that was subscribed when it was sent has read it.
//
//   BroadcastSender<Batch> tx(256);          // no receiver yet
//   auto rx = tx.subscribe();
//   tx.send(batch);                          // never waits; 0 when nobody listens
//   auto r = co_await rx.recv();             // value, Lagged(n) or Closed
//
// The channel closes when the last sender (copies count) is dropped:
// receivers drain what they have not read, then see Closed.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <utility>
#include <variant>
#include <vector>

#include "runtime/waiter.hpp"

namespace qx_ble_core::runtime {

struct BroadcastLagged {
    std::uint64_t skipped;
};

// The outcome of one receive.
template <typename T>
class BroadcastResult {
public:
    BroadcastResult() = default;  // closed
    static BroadcastResult item(T v) { return BroadcastResult(std::in_place_index<1>, std::move(v)); }
    static BroadcastResult lagged(std::uint64_t n) { return BroadcastResult(std::in_place_index<2>, BroadcastLagged{n}); }

    bool has_value() const { return v_.index() == 1; }
    bool is_lagged() const { return v_.index() == 2; }
    bool is_closed() const { return v_.index() == 0; }

    T& value() & { return std::get<1>(v_); }
    const T& value() const& { return std::get<1>(v_); }
    T&& value() && { return std::get<1>(std::move(v_)); }
    // How many items were skipped (only when is_lagged()).
    std::uint64_t skipped() const { return std::get<2>(v_).skipped; }

private:
    template <std::size_t I, typename... A>
    explicit BroadcastResult(std::in_place_index_t<I> i, A&&... a) : v_(i, std::forward<A>(a)...) {}

    std::variant<std::monostate, T, BroadcastLagged> v_;
};

namespace detail {

struct BroadcastCursor {
    std::uint64_t next = 0;  // sequence number of the next item to read
};

template <typename T>
struct BroadcastState final : WaitHost {
    explicit BroadcastState(std::size_t cap) : ring(cap) {}

    struct Slot {
        std::optional<T> value;
        std::uint64_t seq = 0;
        std::size_t remaining = 0;  // receivers that still have to read it
    };
    struct Pending {
        std::shared_ptr<BroadcastCursor> cursor;
        WaiterPtr<BroadcastResult<T>> waiter;
    };

    std::mutex mutex;
    std::vector<Slot> ring;
    std::uint64_t tail = 0;  // sequence number of the next item sent
    std::size_t senders = 1;
    std::size_t receivers = 0;
    std::vector<Pending> pending;

    bool withdraw(const void* w) override {
        std::lock_guard lock(mutex);
        for (auto it = pending.begin(); it != pending.end(); ++it) {
            if (it->waiter.get() == w) {
                pending.erase(it);
                return true;
            }
        }
        return false;
    }

    std::uint64_t oldest_locked() const { return tail > ring.size() ? tail - ring.size() : 0; }

    // One read of the item `seq` by a receiver; the last reader takes it.
    T read_locked(std::uint64_t seq) {
        Slot& s = ring[seq % ring.size()];
        if (--s.remaining == 0) {
            T v = std::move(*s.value);
            s.value.reset();
            return v;
        }
        return *s.value;
    }

    // The reads of `cursor` that will never happen, when its receiver goes.
    // Released items go to `released`, to be destroyed unlocked.
    void forget_locked(const BroadcastCursor& cursor, std::vector<T>& released) {
        for (std::uint64_t seq = std::max(cursor.next, oldest_locked()); seq < tail; ++seq) {
            Slot& s = ring[seq % ring.size()];
            if (s.seq == seq && s.value && --s.remaining == 0) {
                released.push_back(std::move(*s.value));
                s.value.reset();
            }
        }
    }
};

}  // namespace detail

template <typename T>
class BroadcastReceiver;

template <typename T>
class BroadcastSender {
public:
    // A channel without receivers. Throws std::invalid_argument for 0.
    explicit BroadcastSender(std::size_t capacity) {
        if (capacity == 0) throw std::invalid_argument("broadcast: capacity must be greater than 0");
        state_ = std::make_shared<detail::BroadcastState<T>>(capacity);
    }
    BroadcastSender(const BroadcastSender& other) : state_(other.state_) {
        if (state_) {
            std::lock_guard lock(state_->mutex);
            ++state_->senders;
        }
    }
    BroadcastSender(BroadcastSender&&) noexcept = default;
    BroadcastSender& operator=(BroadcastSender other) noexcept {
        std::swap(state_, other.state_);
        return *this;
    }
    ~BroadcastSender() { drop(); }

    // Sends a copy to every receiver without waiting. Returns the number of
    // receivers it reached; 0 means there was none and the item was dropped.
    std::size_t send(T item) {
        if (!state_) return 0;
        auto& st = *state_;
        std::optional<T> overwritten;
        std::vector<std::pair<detail::WaiterPtr<BroadcastResult<T>>, BroadcastResult<T>>> wake;
        std::size_t reached;
        {
            std::lock_guard lock(st.mutex);
            reached = st.receivers;
            if (reached == 0) return 0;
            const std::uint64_t seq = st.tail++;
            auto& slot = st.ring[seq % st.ring.size()];
            overwritten = std::move(slot.value);
            slot.value.emplace(std::move(item));
            slot.seq = seq;
            slot.remaining = reached;
            // Receivers that wait are up to date: hand them the item at once.
            wake.reserve(st.pending.size());
            for (auto& p : st.pending) {
                p.cursor->next = seq + 1;
                wake.emplace_back(std::move(p.waiter), BroadcastResult<T>::item(st.read_locked(seq)));
            }
            st.pending.clear();
        }
        for (auto& [w, r] : wake) w->complete(std::move(r));
        return reached;
    }

    // A new receiver; it sees the items sent from now on.
    BroadcastReceiver<T> subscribe() const;

    std::size_t receiver_count() const {
        if (!state_) return 0;
        std::lock_guard lock(state_->mutex);
        return state_->receivers;
    }

    std::size_t capacity() const { return state_ ? state_->ring.size() : 0; }

private:
    void drop() {
        if (!state_) return;
        std::vector<typename detail::BroadcastState<T>::Pending> ps;
        {
            std::lock_guard lock(state_->mutex);
            if (--state_->senders == 0) ps.swap(state_->pending);
        }
        for (auto& p : ps) p.waiter->complete(BroadcastResult<T>());
        state_.reset();
    }

    std::shared_ptr<detail::BroadcastState<T>> state_;
};

template <typename T>
class BroadcastReceiver {
    using WaiterPtr = detail::WaiterPtr<BroadcastResult<T>>;

public:
    BroadcastReceiver() = default;
    BroadcastReceiver(BroadcastReceiver&&) noexcept = default;
    BroadcastReceiver& operator=(BroadcastReceiver&& other) noexcept {
        if (this != &other) {
            drop();
            state_ = std::move(other.state_);
            cursor_ = std::move(other.cursor_);
        }
        return *this;
    }
    ~BroadcastReceiver() { drop(); }

    // The next item, or Lagged(n) after falling more than `capacity` items
    // behind, or Closed once every sender is gone and all is read.
    // Cancellable; a cancelled wait loses no item.
    asio::awaitable<BroadcastResult<T>> recv() { return recv_from(state_, cursor_); }

    // Like recv, without waiting: nullopt when nothing is there yet.
    std::optional<BroadcastResult<T>> try_recv() {
        if (!state_) return BroadcastResult<T>();
        std::lock_guard lock(state_->mutex);
        return poll_locked(*state_, *cursor_);
    }

    explicit operator bool() const noexcept { return state_ != nullptr; }

private:
    friend class BroadcastSender<T>;

    explicit BroadcastReceiver(std::shared_ptr<detail::BroadcastState<T>> s) : state_(std::move(s)) {
        cursor_ = std::make_shared<detail::BroadcastCursor>();
        std::lock_guard lock(state_->mutex);
        cursor_->next = state_->tail;
        ++state_->receivers;
    }

    static std::optional<BroadcastResult<T>> poll_locked(detail::BroadcastState<T>& s, detail::BroadcastCursor& c) {
        const std::uint64_t oldest = s.oldest_locked();
        if (c.next < oldest) {
            const std::uint64_t n = oldest - c.next;
            c.next = oldest;
            return BroadcastResult<T>::lagged(n);
        }
        if (c.next < s.tail) return BroadcastResult<T>::item(s.read_locked(c.next++));
        if (s.senders == 0) return BroadcastResult<T>();
        return std::nullopt;
    }

    static asio::awaitable<BroadcastResult<T>> recv_from(std::shared_ptr<detail::BroadcastState<T>> s,
                                                         std::shared_ptr<detail::BroadcastCursor> c) {
        if (!s) co_return BroadcastResult<T>();
        {
            std::lock_guard lock(s->mutex);
            if (auto r = poll_locked(*s, *c)) co_return std::move(*r);
        }
        // Made apart from the co_await (see suspend).
        auto wait = detail::suspend<BroadcastResult<T>>(s, [s, c](detail::WaiterPtr<BroadcastResult<T>> w) {
            std::unique_lock lock(s->mutex);
            if (auto r = poll_locked(*s, *c)) {
                lock.unlock();
                w->complete(std::move(*r));
            } else {
                s->pending.push_back({c, std::move(w)});
            }
        });
        co_return co_await std::move(wait);
    }

    void drop() {
        if (!state_) return;
        std::vector<T> released;
        WaiterPtr wake;
        {
            std::lock_guard lock(state_->mutex);
            --state_->receivers;
            for (auto it = state_->pending.begin(); it != state_->pending.end(); ++it) {
                if (it->cursor == cursor_) {
                    wake = std::move(it->waiter);
                    state_->pending.erase(it);
                    break;
                }
            }
            state_->forget_locked(*cursor_, released);
        }
        if (wake) wake->complete(BroadcastResult<T>());
        state_.reset();
        cursor_.reset();
    }

    std::shared_ptr<detail::BroadcastState<T>> state_;
    std::shared_ptr<detail::BroadcastCursor> cursor_;
};

template <typename T>
BroadcastReceiver<T> BroadcastSender<T>::subscribe() const {
    if (!state_) return BroadcastReceiver<T>();
    return BroadcastReceiver<T>(state_);
}

// A channel with one receiver.
template <typename T>
std::pair<BroadcastSender<T>, BroadcastReceiver<T>> broadcast_channel(std::size_t capacity) {
    BroadcastSender<T> tx(capacity);
    auto rx = tx.subscribe();
    return {std::move(tx), std::move(rx)};
}

}  // namespace qx_ble_core::runtime
