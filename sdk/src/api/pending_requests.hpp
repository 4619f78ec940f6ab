// Reply waiters by reply type. Replies carry no request identifier, so the
// waiters of one type are served first-in, first-out.
//
// A waiter whose caller gave up (time-out, cancellation) stays at its place:
// its late reply may still come. A reply that arrives while given-up waiters
// precede the first live one cannot be told from their late replies, so it
// is held back from the live one (and goes on unclaimed): with k given-up
// waiters ahead, the live waiter takes the (k+1)-th reply. A live waiter
// whose deadline comes before that takes the given-up ones ahead of it
// along as it leaves, so the next request starts clean. A given-up waiter
// with no live one behind it expires one request time-out after it gave up.
// Each list is capped.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>

#include "protocol/frame.hpp"
#include "runtime/oneshot.hpp"

namespace corvane::api {

using Clock = std::chrono::steady_clock;

class PendingRequests {
public:
    static constexpr std::size_t kMaxWaitersPerType = 64;
    // How long a waiter whose receiver was simply discarded absorbs.
    static constexpr std::chrono::milliseconds kAbandonedAbsorb{2000};

    struct Ticket {
        std::uint8_t reply_type = 0;
        std::uint64_t id = 0;
    };

    // How a caller stopped waiting.
    enum class Ending {
        Unsent,    // its command was never written: nothing can answer it
        Cancelled, // before its deadline: its reply may still come
        TimedOut,  // its deadline came without its reply
    };

    // Appends a waiter for `reply_type`; returns its receiving end and ticket.
    std::pair<qx_ble_core::runtime::OneshotReceiver<protocol::Frame>, Ticket> register_waiter(
        std::uint8_t reply_type);

    // The request's command begins a fresh exchange (an update's start): the
    // given-up waiters of its type ahead of it are dropped.
    void restart(const Ticket& t);

    // The caller stopped waiting.
    void give_up(const Ticket& t, Ending how, Clock::duration absorb_for);

    // Hands `frame` to the waiter of its type that it answers. False when no
    // waiter took it: none, a given-up one absorbed it, or it was held back.
    bool route(const protocol::Frame& frame);

    // Discards the waiters of a type without a reply: their callers see
    // the channel closed ("Request cancelled"). For tests.
    void cancel_waiters(std::uint8_t reply_type);

    std::size_t waiting(std::uint8_t reply_type) const;  // for tests

private:
    struct Entry {
        std::uint64_t id;
        qx_ble_core::runtime::OneshotSender<protocol::Frame> sender;
        bool given_up = false;
        Clock::time_point expires{};  // meaningful once given up
    };
    struct List {
        std::deque<Entry> entries;
        // Replies held back from the first live waiter by the given-up ones
        // ahead of it; fewer than those.
        std::size_t held = 0;
    };
    static void purge_locked(List& list, Clock::time_point now);
    static void settle_locked(List& list);
    static std::size_t given_up_run(const List& list);
    void erase_if_empty_locked(std::map<std::uint8_t, List>::iterator it);

    mutable std::mutex mutex_;
    std::map<std::uint8_t, List> lists_;
    std::uint64_t next_id_ = 1;
};

}  // namespace corvane::api
