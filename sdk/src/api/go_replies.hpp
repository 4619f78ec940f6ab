// Pairing of go replies (the stimulation go command's) with go commands.
// Used by PendingRequests under its lock; see its header for the rule.
//
// A go command is open from its write until its caller stops waiting. A
// reply is compared with a command by the channel bits of byte 0 and by
// byte 1 (its "bytes"). A go command that was written and ended without a
// reply owes one reply of its bytes until kLateReplyLimit after its write:
// a debt. A debt is crossed once a go of another action on one of its
// channels is written after it.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <deque>
#include <map>
#include <optional>
#include <vector>

#include "protocol/frame.hpp"
#include "runtime/oneshot.hpp"

namespace corvane::api {

using Clock = std::chrono::steady_clock;

class GoReplies {
public:
    using Bytes = std::array<std::uint8_t, 2>;  // channel bits, action
    using Sender = qx_ble_core::runtime::OneshotSender<protocol::Frame>;

    static constexpr std::size_t kMaxDebtsPerPair = 64;
    static constexpr std::chrono::seconds kLateReplyLimit{10};

    // A go command still to be written.
    void add(std::uint64_t id, Bytes bytes, Sender sender);
    bool has(std::uint64_t id) const;
    // Its command is handed to the transport now.
    void written(std::uint64_t id, Clock::time_point now);
    // Nothing can answer it (never written, or its write failed).
    void drop(std::uint64_t id);
    // Its caller stopped waiting: a written one leaves a debt.
    void end(std::uint64_t id, bool timed_out);
    // Hands `frame` to the go command it answers; false when no caller took it.
    bool route(const protocol::Frame& frame, Clock::time_point arrived);
    // Discards the commands of `bytes` without a reply, and their debts;
    // the senders are returned so that they close outside the caller's lock.
    std::vector<Sender> cancel(Bytes bytes);
    // Commands of `bytes` listed (unwritten or open) plus their listed debts.
    std::size_t waiting(Bytes bytes) const;
    bool empty() const { return gos_.empty() && debts_.empty(); }

private:
    struct Go {
        std::uint64_t id;
        Bytes bytes;
        Sender sender;
        bool written = false;
        Clock::time_point stamp{};
        std::uint64_t seq = 0;                 // write order
        std::optional<std::uint64_t> crossed;  // seq of the first crossing go
    };
    struct Debt {
        Clock::time_point stamp;
        std::uint64_t seq;
        std::optional<std::uint64_t> crossed;
    };
    struct Debts {
        std::deque<Debt> list;  // by seq
        // Debts the cap took off the front, each still owed; of the newest
        // of them: its write, seq and crossing.
        std::size_t evicted = 0;
        Clock::time_point evicted_stamp{};
        std::uint64_t evicted_seq = 0;
        std::optional<std::uint64_t> evicted_crossed;
        // Debts up to this seq keep no place ahead of an open command: one
        // of their bytes timed out waiting for them.
        std::uint64_t clean_through = 0;
        bool empty() const { return list.empty() && evicted == 0; }
    };

    std::vector<Go>::iterator find(std::uint64_t id);
    void owe(const Go& go);
    void expire(Clock::time_point arrived);
    void housekeep();
    // The debts of `open`'s bytes that keep a place ahead of it.
    std::size_t places_ahead(const Go& open) const;
    // Pays the oldest debt keeping a place ahead of `open`.
    void pay_ahead(const Go& open);
    // Pays the oldest debt of `bytes` written before `arrived`; false when none.
    bool pay(Bytes bytes, Clock::time_point arrived);
    bool deliver(std::vector<Go>::iterator go, const protocol::Frame& frame);

    std::vector<Go> gos_;  // by registration
    std::map<Bytes, Debts> debts_;
    std::uint64_t next_seq_ = 1;
};

}  // namespace corvane::api
