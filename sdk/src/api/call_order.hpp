// A device's call order. Each call that writes to the device takes a place
// when it is made (in the Python call, before anything of it runs on
// another thread); its first frame is written once every place ahead of it
// is gone: written, failed, refused, cancelled or never run.
//
//   auto place = order->take(role);              // at the call
//   auto why = co_await place->reached(bound);   // in its task, before its first frame
//   ... register the reply waiter, wait for its turn (marked on the place), write ...
//   place->release();                            // once it can no longer write; also when dropped
//
// Aborts never wait for a reply: a stop, pause or disarm goes at once when a
// place ahead of it waits for its reply type's turn, and the places it
// passes that would undo it (a start on one of its channels, an arm) are
// refused. A close lets no place ahead of it wait for a turn: such a place
// is called off (its request is not written) and the rest ahead are written.
//
// Cost. Only the front place can wait for a turn (a place behind the front
// is reached only as an abort, and aborts never wait for one), so taking
// and giving up a place are constant-time list steps; an abort that finds
// the front waiting for its turn walks the list once.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include <asio/awaitable.hpp>

#include "runtime/oneshot.hpp"

namespace corvane::api {

// What a call does to the device, as far as the order cares.
struct PlaceRole {
    enum class Kind : std::uint8_t {
        Plain,
        Start,   // a go command that starts the channels of `mask`
        Arm,
        Stop,    // a go command that stops or pauses the channels of `mask`
        Disarm,
        Close,
    };
    Kind kind = Kind::Plain;
    std::uint8_t mask = 0;

    static PlaceRole plain() { return {}; }
    static PlaceRole close() { return {Kind::Close, 0}; }
    // A go command (channel mask, action).
    static PlaceRole go(std::uint8_t mask, std::uint8_t action);
    static PlaceRole arm(bool armed) { return {armed ? Kind::Arm : Kind::Disarm, 0}; }

    bool is_abort() const { return kind == Kind::Stop || kind == Kind::Disarm; }
    // Whether this place, written after `abort`, would undo it.
    bool undoes(const PlaceRole& abort) const;
};

// Why a call's frame was not written.
enum class Unwritten : std::uint8_t {
    PassedByAbort,  // refused: an abort called after it went first
    CalledOff,      // waited for its turn ahead of a close
    OutOfTime,      // its bound from the call passed first
    Closed,         // its device was being closed
};

inline constexpr const char* kPassedByAbort = "Not sent: a stop, pause or disarm called after it went first";

class CallOrder;

class CallPlace {
public:
    using Clock = std::chrono::steady_clock;

    CallPlace(const CallPlace&) = delete;
    CallPlace& operator=(const CallPlace&) = delete;
    ~CallPlace();

    // When the call was made (the place taken).
    Clock::time_point called_at() const { return called_at_; }
    // The first frame of the call claims the place (true once).
    bool claim();
    bool claimed() const { return claimed_.load(); }
    // Until the call may write: nullopt, or why it may not (passed by an
    // abort; `give_up_at` passed first, and the place is then given up).
    asio::awaitable<std::optional<Unwritten>> reached(std::optional<Clock::time_point> give_up_at = std::nullopt);
    // The call's request waits for its type's turn; `call_off` ends that
    // wait when a close behind it calls the request off. False when it is
    // called off at once.
    bool waiting_for_turn(std::function<void()> call_off);
    // Its turn came: it is about to write.
    void turn_came();
    // A close behind it called it off while it waited for its turn.
    bool called_off() const;
    // Gives the place up; later calls return at once.
    void release();

private:
    friend class CallOrder;
    enum class State : std::uint8_t {
        Queued,       // places ahead of it
        Reached,      // may write
        WaitingTurn,  // reached; its request waits for its type's turn
        Passed,       // refused by an abort behind it (left the list)
        CalledOff,    // called off by a close behind it (left the list)
        Left,         // given up (left the list)
    };
    using Bell = qx_ble_core::runtime::OneshotSender<bool>;  // true: reached; false: passed

    CallPlace(std::shared_ptr<CallOrder> order, PlaceRole role, Clock::time_point called_at,
              qx_ble_core::runtime::OneshotReceiver<bool> rang)
        : order_(std::move(order)), role_(role), called_at_(called_at), rang_(std::move(rang)) {}

    bool listed() const { return state_ == State::Queued || state_ == State::Reached || state_ == State::WaitingTurn; }

    std::shared_ptr<CallOrder> order_;  // empty once released
    const PlaceRole role_;
    const Clock::time_point called_at_;
    qx_ble_core::runtime::OneshotReceiver<bool> rang_;
    std::atomic<bool> claimed_{false};  // the call's own, not the order's

    // Under the order's mutex.
    State state_ = State::Queued;
    Bell bell_;
    std::function<void()> call_off_;  // WaitingTurn
    std::list<CallPlace*>::iterator pos_;
};

class CallOrder : public std::enable_shared_from_this<CallOrder> {
public:
    static std::shared_ptr<CallOrder> create() { return std::shared_ptr<CallOrder>(new CallOrder()); }

    // Never suspends: a plain mutex, held for list steps only.
    std::shared_ptr<CallPlace> take(PlaceRole role);

    std::size_t size() const;  // places held, for tests

private:
    friend class CallPlace;
    CallOrder() = default;

    // What a list step leaves to do outside the lock.
    struct Effects {
        std::vector<CallPlace::Bell> reached, passed;
        std::vector<std::function<void()>> call_off;
        void run();
    };

    // The named transitions; each keeps the counts below.
    void reach_locked(CallPlace& p, Effects& fx);
    void pass_locked(CallPlace& p, Effects& fx);
    void call_off_locked(CallPlace& p, Effects& fx);
    void unlist_locked(CallPlace& p, CallPlace::State to);

    // After any change: the front may write; a close calls off a front
    // that waits for its turn; queued aborts pass a front that waits.
    void advance_locked(Effects& fx);
    void let_aborts_pass_locked(Effects& fx);

    bool waiting_for_turn(CallPlace& p, std::function<void()> call_off);
    void turn_came(CallPlace& p);
    void release(CallPlace& p);

    using St = CallPlace::State;

    mutable std::mutex mutex_;
    std::list<CallPlace*> places_;
    std::size_t queued_aborts_ = 0;  // aborts not yet reached
    std::size_t closes_ = 0;         // closes listed
};

}  // namespace corvane::api
