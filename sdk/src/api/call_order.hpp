// A device's call order. Each call that writes to the device takes a place
// when it is made (in the Python call, before anything of it runs on
// another thread); its first frame is written once every place ahead of it
// is gone: written, failed, refused, cancelled or never run.
//
//   auto place = order->take(role);            // at the call
//   Status st = co_await place->reached();     // in its task, before its first frame
//   ... register the reply waiter, wait for its turn (marked on the place), write ...
//   place->release();                          // after the write; also when dropped
//
// Aborts never wait for a reply: a stop, pause or disarm goes at once when a
// place ahead of it waits for its reply type's turn, and the places it
// passes that would undo it (a start on one of its channels, an arm) are
// refused. A close lets no place ahead of it wait for a turn: such a place
// is called off (its request is not written) and the rest ahead are written.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>

#include <asio/awaitable.hpp>

#include "runtime/oneshot.hpp"
#include "utils/result.hpp"

namespace corvane::api {

// What a call does to the device, as far as the order cares.
struct PlaceRole {
    enum class Kind : std::uint8_t {
        Plain,
        Start,   // a go command with action 0x01, on `mask`'s channels
        Arm,
        Stop,    // a go command with action 0x00 or 0x02, on `mask`'s channels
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
};

inline constexpr const char* kPassedByAbort = "Not sent: a stop, pause or disarm called after it went first";

class CallOrder;

class CallPlace {
public:
    CallPlace(const CallPlace&) = delete;
    CallPlace& operator=(const CallPlace&) = delete;
    ~CallPlace();

    // The first frame of the call claims the place (true once).
    bool claim() { return !claimed_.exchange(true); }
    // Until the call may write; kPassedByAbort when an abort passed it.
    asio::awaitable<Status> reached();
    // The call's request waits for its type's turn; `call_off` ends that
    // wait when a close behind it calls the request off. False when it is
    // called off at once.
    bool waiting_for_turn(std::function<void()> call_off);
    // Its turn came: it is about to write.
    void turn_came();
    // A close behind it called it off while it waited for its turn: its
    // request is not to be written.
    bool called_off() const { return called_off_.load(); }
    // Gives the place up; later calls return at once.
    void release();

private:
    friend class CallOrder;
    CallPlace(std::shared_ptr<CallOrder> order, PlaceRole role, std::uint64_t id,
              qx_ble_core::runtime::OneshotReceiver<bool> bell)
        : order_(std::move(order)), role_(role), id_(id), bell_(std::move(bell)) {}

    std::shared_ptr<CallOrder> order_;
    PlaceRole role_;
    std::uint64_t id_;
    qx_ble_core::runtime::OneshotReceiver<bool> bell_;  // true: reached; false: passed by an abort
    std::atomic<bool> claimed_{false};
    std::atomic<bool> called_off_{false};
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

    enum class State : std::uint8_t { Queued, Reached, WaitingTurn };
    struct Entry {
        CallPlace* place;
        std::uint64_t id;
        State state = State::Queued;
        qx_ble_core::runtime::OneshotSender<bool> bell;
        std::function<void()> call_off;  // WaitingTurn
    };

    // What a list step leaves to do outside the lock.
    struct Effects {
        std::vector<qx_ble_core::runtime::OneshotSender<bool>> reached, passed;
        std::vector<std::function<void()>> call_off;
        void run();
    };

    void advance_locked(Effects& fx);
    bool waiting_for_turn(CallPlace& p, std::function<void()> call_off);
    void turn_came(CallPlace& p);
    void release(std::uint64_t id);

    mutable std::mutex mutex_;
    std::deque<Entry> entries_;
    std::uint64_t next_id_ = 1;
};

}  // namespace corvane::api
