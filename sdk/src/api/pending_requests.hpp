// Reply waiters by reply type. Replies carry no request identifier, so the
// waiters of one type are served first-in, first-out.
//
// A waiter whose caller gave up (time-out, cancellation) stays at its place
// and absorbs one late reply, so that replies stay paired with requests;
// it is dropped once a newer request of its type is being written (that
// request's reply must not be swallowed) or one request time-out after it
// gave up; a waiter that gives up after that leaves at once. Each list is
// capped.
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

    // Appends a waiter for `reply_type`; returns its receiving end and ticket.
    std::pair<qx_ble_core::runtime::OneshotReceiver<protocol::Frame>, Ticket> register_waiter(
        std::uint8_t reply_type);

    // The request's command is about to be written: older given-up waiters of its
    // type can no longer tell their late reply from this request's reply.
    void written(const Ticket& t);

    // The caller stopped waiting. `command_sent` false: nothing can answer
    // it, so it leaves the list at once.
    void give_up(const Ticket& t, bool command_sent, Clock::duration absorb_for);

    // Hands `frame` to the oldest waiter of its type. False when no waiter
    // took it (none, or a given-up one absorbed it).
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
        bool written = false;         // its command is being written
        Clock::time_point expires{};  // meaningful once given up
    };
    void purge_locked(std::deque<Entry>& list, Clock::time_point now);

    mutable std::mutex mutex_;
    std::map<std::uint8_t, std::deque<Entry>> lists_;
    std::uint64_t next_id_ = 1;
};

}  // namespace corvane::api
