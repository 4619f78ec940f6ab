// Reply waiters by reply key. Replies carry no request identifier, so the
// waiters of one key are served first-in, first-out, in the order their
// commands were written. A key is a reply type, or for a type whose replies
// carry their command's two bytes (the go reply), a type and two bytes.
//
//   auto reg = p.register_request(key, Turn::Wait);    // before the write
//   while (!p.turn(reg.ticket).granted) ... wait for reg.turn_bell ...
//   p.written(reg.ticket);                              // under the transport lock
//   ... co_await reg.reply.recv() with a time-out ...
//   p.give_up(reg.ticket, Ending::TimedOut);            // unless answered
//
// Stamps. A request is stamped when its command is handed to the transport,
// a waiter that writes nothing (register_waiter) at its registration; a
// frame carries when it was received (Frame::received). A reply never
// answers a waiter stamped after it arrived: it is credited to the given-up
// waiters ahead, or goes on unclaimed.
//
// Given-up waiters. A caller that stopped waiting (time-out, cancellation)
// leaves its waiter in place, given up: its late reply may still come. A
// reply that may be such a late reply, because given-up waiters precede the
// first waiting one, is held back from it (and goes on unclaimed): with k
// given-up waiters ahead, the waiting one takes the (k+1)-th reply. A given-up
// waiter stays until its late reply comes, a later waiter of its type reaches
// its own deadline and takes it along (below), a fresh exchange (an update's
// start) drops it, or a reply of its type arrives more than kLateReplyLimit
// after its command. Nothing expires on the clock. At the cap the oldest
// given-up waiters leave the list but stay counted: as many replies of their
// type go unclaimed, as their own would have.
//
// Deadlines. A waiting request whose deadline comes with fewer replies than
// it needed leaves with the given-up waiters directly ahead of it: one of
// their replies, or its own, was lost, and nothing tells which; the next
// request starts clean. One that times out with none ahead stays, given up.
// A request cancelled while replies were held back from it is kept: it waits
// on to its own deadline as if its caller still did, its reply (if it comes)
// is used up on it and goes on unclaimed, and at that deadline the time-out
// rule applies.
//
// Turns. The requests of a type are written one at a time in registration
// order: a request's turn comes once no earlier request of its type has a
// caller waiting for its reply (live, or kept to its deadline), and the next
// one's only once it is written. Given-up waiters hold no turn; waiters that
// write nothing (register_waiter) neither wait for a turn nor hold one. So
// while calls overlap, a lost reply never shifts the answers of later calls.
// A Turn::Never request (a stimulation command) never waits for a turn.
// Written while another waiter of its plain type waits for a reply, it makes
// both blind: each still uses up a reply in turn, but neither delivers it
// (their callers time out).
//
// Two-byte keys (the go command: its channel bits and action). None of the
// rules above apply; its replies are paired by GoReplies. A go command is
// open from its write until its caller stops waiting (it never waits for a
// turn), and is compared with a reply by the channel bits of byte 0 and by
// byte 1. One that was written and ended without a reply owes one reply of
// its bytes until kLateReplyLimit after its write (at most
// kMaxWaitersPerType listed per pair of bytes, the older ones counted). A
// reply goes, in this order:
//  (a) when its bytes are those of an open go command written before it
//      arrived, to the oldest such. A debt of those bytes keeps a place
//      ahead of it only when a go of another action on one of its channels
//      (a start between two stops) was written between the two: the reply
//      then pays that debt and goes to nobody, and the open one takes the
//      reply after. An open one that times out while such a debt is unpaid
//      leaves the debts of its bytes written up to it without a place.
//  (b) else, when a reply of its bytes is owed, to nobody: it pays the
//      oldest debt (one taken under (a) pays none);
//  (c) else (other bytes, or fewer than two) to the oldest open go command
//      written before it arrived, or to nobody.
// So a lone go command takes whatever its device answers; a start and a stop
// open at once each take their echo, in whatever order; identical open ones
// take their replies in turn; and a late reply of a go command that gave up
// answers no other go command.
//
// What no rule can tell apart without identifiers: a duplicate reply, a reply
// nobody asked for while a request waits, and a device reply later than its
// request's time-out once the next request has timed out too.
#pragma once

#include <array>
#include <chrono>
#include <compare>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>

#include "api/go_replies.hpp"
#include "protocol/frame.hpp"
#include "runtime/oneshot.hpp"

namespace corvane::api {

using Clock = std::chrono::steady_clock;

// The waiters a reply may answer (see above).
struct ReplyKey {
    std::uint8_t type = 0;
    std::optional<std::array<std::uint8_t, 2>> bytes;

    ReplyKey() = default;
    ReplyKey(std::uint8_t reply_type) : type(reply_type) {}  // implicit: a plain reply type is a key
    ReplyKey(std::uint8_t reply_type, std::array<std::uint8_t, 2> two_bytes) : type(reply_type), bytes(two_bytes) {}
    auto operator<=>(const ReplyKey&) const = default;
};

class PendingRequests {
public:
    static constexpr std::size_t kMaxWaitersPerType = 64;  // per key
    // No late reply is waited for longer than this after its command.
    static constexpr std::chrono::seconds kLateReplyLimit{10};
    static_assert(GoReplies::kLateReplyLimit == kLateReplyLimit && GoReplies::kMaxDebtsPerPair == kMaxWaitersPerType);

    struct Ticket {
        ReplyKey key;
        std::uint64_t id = 0;
    };

    // Whether a request waits for its turn behind the earlier requests of its type.
    enum class Turn { Wait, Never };

    // How a caller stopped waiting.
    enum class Ending {
        Unsent,    // its command was never written: nothing can answer it
        Cancelled, // before its deadline: its reply may still come
        TimedOut,  // its deadline came without its reply
    };

    struct Registration {
        qx_ble_core::runtime::OneshotReceiver<protocol::Frame> reply;
        Ticket ticket;
        // Rings when the request's turn comes (Turn::Wait only); closed when
        // the waiter is gone.
        qx_ble_core::runtime::OneshotReceiver<bool> turn_bell;
    };

    struct TurnState {
        bool granted = false;
        bool gone = false;  // the waiter is no longer listed
        // When to ask again if nothing rang before (a kept waiter's deadline).
        std::optional<Clock::time_point> recheck_at;
    };

    // Appends a waiter that writes no command, stamped `now`; returns its
    // receiving end and ticket.
    std::pair<qx_ble_core::runtime::OneshotReceiver<protocol::Frame>, Ticket> register_waiter(
        const ReplyKey& key, Clock::time_point now = Clock::now());

    // Appends a waiter for a request whose command is still to be written.
    Registration register_request(const ReplyKey& key, Turn turn, Clock::time_point now = Clock::now());

    // Whether the request may be written now.
    TurnState turn(const Ticket& t, Clock::time_point now = Clock::now());

    // The request's command is handed to the transport now: it is stamped.
    // `fresh`: the command begins a new exchange (an update's start), so the
    // given-up waiters of its type registered before it are dropped.
    void written(const Ticket& t, Clock::time_point now = Clock::now(), bool fresh = false);

    // The caller stopped waiting; `deadline` is when its wait would have ended.
    void give_up(const Ticket& t, Ending how, Clock::time_point now = Clock::now(),
                 std::optional<Clock::time_point> deadline = std::nullopt);

    // Hands `frame` to the waiter of its key that it answers. False when no
    // caller took it: none, a given-up one absorbed it, it was held back, or
    // a kept or blind waiter took it. A frame without a receive stamp counts
    // as received `now` (read only when a waiter of its type is listed, so
    // data frames cost no clock read).
    bool route(const protocol::Frame& frame, std::optional<Clock::time_point> now = std::nullopt);

    // Discards the waiters of a key without a reply: their callers see
    // the channel closed ("Request cancelled"). For tests.
    void cancel_waiters(const ReplyKey& key);

    std::size_t waiting(const ReplyKey& key) const;  // for tests

private:
    // One waiter. Its kind is fixed at registration; its status moves only
    // through the transitions below.
    class Entry {
    public:
        enum class Kind {
            Request,   // waits for its turn before its command is written
            Urgent,    // Turn::Never: may be written at once
            Listener,  // writes no command: neither waits for a turn nor holds one
        };
        using Sender = qx_ble_core::runtime::OneshotSender<protocol::Frame>;
        using Bell = qx_ble_core::runtime::OneshotSender<bool>;
        // A listener is stamped `now` and live at once; a request starts
        // queued (Request) or cleared (Urgent) and rings `bell` when cleared.
        Entry(std::uint64_t id, Kind kind, Sender sender, Bell bell, Clock::time_point now);

        std::uint64_t id() const { return id_; }
        Clock::time_point stamp() const { return stamp_; }
        Clock::time_point deadline() const { return deadline_; }
        bool urgent() const { return kind_ == Kind::Urgent; }
        bool unwritten() const { return status_ == Status::Queued || status_ == Status::Cleared; }
        bool waits_for_turn() const { return status_ == Status::Queued; }
        // A caller waits for its reply (or it is kept to its deadline).
        bool waiting() const { return status_ == Status::Live || status_ == Status::Blind || status_ == Status::Kept; }
        // Written (or listening), its caller holding the receiving end.
        bool live() const { return status_ == Status::Live || status_ == Status::Blind; }
        bool kept() const { return status_ == Status::Kept; }
        bool given_up() const { return status_ == Status::GivenUp; }
        bool holds_turn() const;
        bool receiver_gone() const { return sender_.is_closed(); }

        // Queued -> Cleared, ringing its bell.
        void clear_turn();
        // Unwritten -> Live, stamped `now`.
        void mark_written(Clock::time_point now);
        // Live -> Blind: it will take its reply without delivering it.
        void blind();
        // Live or Blind -> Kept to `deadline`; its receiving end is dropped.
        void keep(Clock::time_point deadline);
        // Written -> GivenUp.
        void give_up();
        // Takes its reply: delivered when Live; when Blind its sending end
        // goes to `spent` (the caller waits on); when Kept it is used up.
        bool take(const protocol::Frame& frame, std::map<std::uint64_t, Sender>& spent);

    private:
        enum class Status {
            Queued,   // unwritten, its turn still to come
            Cleared,  // unwritten, may be written
            Live,     // written (or listening); its caller waits
            Blind,    // Live, but its reply cannot be told from another's
            Kept,     // its caller went while replies were held back from it
            GivenUp,
        };
        std::uint64_t id_;
        Kind kind_;
        Status status_;
        Sender sender_;
        Bell bell_;
        Clock::time_point stamp_{};
        Clock::time_point deadline_{};  // Kept
    };
    using Entries = std::deque<Entry>;
    struct List {
        // Written waiters by stamp, then unwritten ones by registration.
        Entries entries;
        // Replies held back from the first waiting one by the given-up ones
        // ahead of it (the evicted ones included); fewer than those.
        std::size_t held = 0;
        // Given-up waiters the cap took off the front: older than every
        // entry, each still owed a reply; and the newest one's stamp.
        std::size_t evicted = 0;
        Clock::time_point evicted_stamp{};
    };

    using Lists = std::map<ReplyKey, List>;

    void housekeep_locked(List& list, Clock::time_point now);
    void time_out_locked(List& list, Entries::iterator e);
    static void settle_locked(List& list);
    static void grant_locked(List& list);
    static std::size_t given_up_run(const List& list);
    static Entries::iterator first_unwritten(List& list);
    static Entries::iterator find(List& list, std::uint64_t id);
    // Moves `e`, just stamped, back among the written ones to its stamp's place.
    static Entries::iterator place_by_stamp(Entries& entries, Entries::iterator e);
    Entry& append_locked(List& list, Entry entry, Clock::time_point now);
    // Hands `frame` to the first waiting one of `list`, unless it is held back
    // or absorbed by given-up ones ahead.
    bool deliver_locked(List& list, const protocol::Frame& frame, Clock::time_point arrived);
    void erase_if_empty_locked(Lists::iterator it);

    mutable std::mutex mutex_;
    Lists lists_;
    // The go commands of two-byte keys, by reply type.
    std::map<std::uint8_t, GoReplies> go_;
    // Blind waiters whose reply came: their callers wait on to their deadline.
    std::map<std::uint64_t, Entry::Sender> spent_;
    std::uint64_t next_id_ = 1;
};

}  // namespace corvane::api
