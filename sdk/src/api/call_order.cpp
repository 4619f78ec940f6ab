/*
 * Moves places through their states under the order's mutex and wakes their tasks after it is
 * unlocked. Taking a place, starting to wait for a turn and releasing each let advance_locked
 * decide who may go next, collecting bells and callbacks in Effects. The bell carries the decision
 * to the task awaiting reached(): true to write, false when refused. The list holds raw pointers,
 * so a place must leave it before it is destroyed, which its destructor sees to.
 */
#include "api/call_order.hpp"

#include "api/stim_go.hpp"
#include "runtime/timeout.hpp"

namespace corvane::api {

using Kind = PlaceRole::Kind;

PlaceRole PlaceRole::go(std::uint8_t mask, std::uint8_t action) {
    switch (go_action(action)) {
        case GoAction::Start: return {Kind::Start, mask};
        case GoAction::Halt: return {Kind::Stop, mask};
        case GoAction::Other: break;
    }
    return plain();
}

// One shared channel is enough: a start with mask 0b011 undoes a stop with mask 0b010, while a
// start with 0b001 does not.
bool PlaceRole::undoes(const PlaceRole& abort) const {
    if (abort.kind == Kind::Stop) return kind == Kind::Start && (mask & abort.mask) != 0;
    return abort.kind == Kind::Disarm && kind == Kind::Arm;
}

// ---- CallPlace -------------------------------------------------------------------

CallPlace::~CallPlace() { release(); }

bool CallPlace::claim() { return !claimed_.exchange(true); }

asio::awaitable<std::optional<Unwritten>> CallPlace::reached(std::optional<Clock::time_point> give_up_at) {
    // Rung already (the common case): no timer.
    std::optional<bool> rang = rang_.try_recv();
    if (!rang && !rang_.is_closed()) {
        if (give_up_at) {
            // A bound already past becomes a zero wait, not a negative one.
            const auto left = std::max(*give_up_at - Clock::now(), Clock::duration::zero());
            auto bell = rang_.recv();  // g++ 12: see suspend()
            // Two optionals are nested here: the outer is empty on a time-out, the inner is what
            // the bell delivered.
            auto in_time = co_await qx_ble_core::runtime::with_timeout(std::move(bell), left);
            if (!in_time) {
                release();
                co_return Unwritten::OutOfTime;
            }
            rang = *in_time;
        } else {
            auto bell = rang_.recv();  // g++ 12: see suspend()
            rang = co_await std::move(bell);
        }
    }
    if (rang && !*rang) co_return Unwritten::PassedByAbort;
    co_return std::nullopt;
}

bool CallPlace::waiting_for_turn(std::function<void()> call_off) {
    return order_ && order_->waiting_for_turn(*this, std::move(call_off));
}

void CallPlace::turn_came() {
    if (order_) order_->turn_came(*this);
}

bool CallPlace::called_off() const {
    if (!order_) return state_ == State::CalledOff;
    std::lock_guard lock(order_->mutex_);
    return state_ == State::CalledOff;
}

void CallPlace::release() {
    // Moving order_ out first makes a second release do nothing, and the local pointer keeps the
    // order alive until its mutex is unlocked.
    if (auto order = std::move(order_)) order->release(*this);
}

// ---- CallOrder -------------------------------------------------------------------

void CallOrder::Effects::run() {
    // Runs without the mutex, which is not recursive, so a callback may call back into the order.
    for (auto& b : reached) b.send(true);
    for (auto& b : passed) b.send(false);
    for (auto& f : call_off) f();
}

std::shared_ptr<CallPlace> CallOrder::take(PlaceRole role) {
    auto [tx, rx] = qx_ble_core::runtime::oneshot<bool>();
    auto place =
        std::shared_ptr<CallPlace>(new CallPlace(shared_from_this(), role, CallPlace::Clock::now(), std::move(rx)));
    Effects fx;
    {
        std::lock_guard lock(mutex_);
        // Bell, position and counts must be in place before advance_locked: in an empty list it
        // rings this place's bell at once.
        place->bell_ = std::move(tx);
        place->pos_ = places_.insert(places_.end(), place.get());
        if (role.is_abort()) ++queued_aborts_;
        if (role.kind == Kind::Close) ++closes_;
        advance_locked(fx);
    }
    fx.run();
    return place;
}

std::size_t CallOrder::size() const {
    std::lock_guard lock(mutex_);
    return places_.size();
}

void CallOrder::unlist_locked(CallPlace& p, CallPlace::State to) {
    // Reads the old state, so this comes before state_ changes: reach_locked has already uncounted
    // a reached abort, and counting it down twice would wrap the unsigned counter.
    if (p.state_ == St::Queued && p.role_.is_abort()) --queued_aborts_;
    if (p.role_.kind == Kind::Close) --closes_;
    places_.erase(p.pos_);
    p.state_ = to;
    p.call_off_ = nullptr;
    if (to == St::Left) p.bell_ = {};  // nobody waits any more
}

// Queued -> Reached: it may write.
void CallOrder::reach_locked(CallPlace& p, Effects& fx) {
    if (p.role_.is_abort()) --queued_aborts_;
    p.state_ = St::Reached;
    fx.reached.push_back(std::move(p.bell_));
}

// Queued -> Passed: an abort behind it went first.
void CallOrder::pass_locked(CallPlace& p, Effects& fx) {
    fx.passed.push_back(std::move(p.bell_));
    unlist_locked(p, St::Passed);
}

// WaitingTurn -> CalledOff: a close behind it.
void CallOrder::call_off_locked(CallPlace& p, Effects& fx) {
    if (p.call_off_) fx.call_off.push_back(std::move(p.call_off_));
    unlist_locked(p, St::CalledOff);
}

// Stops at the first front that may write. With a waiting front, a queued plain call and a close,
// the front is called off, the plain call is reached, and the close stays queued until that call
// releases.
void CallOrder::advance_locked(Effects& fx) {
    while (!places_.empty()) {
        CallPlace& front = *places_.front();
        if (front.state_ == St::Queued) reach_locked(front, fx);
        if (front.state_ != St::WaitingTurn) return;
        // A close is always behind a front that waits: nothing of a close waits for a turn.
        if (closes_ == 0) break;
        call_off_locked(front, fx);
    }
    if (queued_aborts_ > 0) let_aborts_pass_locked(fx);
}

// The front waits for its turn: every queued abort goes, and the queued
// places ahead of it that would undo it are refused. One walk, from the
// back, with what the aborts behind the current place stop.
void CallOrder::let_aborts_pass_locked(Effects& fx) {
    // Gathers the stops met so far, so a start is judged only against aborts behind it. For start
    // 0b01, start 0b10, stop 0b01, start 0b01 behind a waiting front, the last start is kept, the
    // stop goes, 0b10 is kept and the first start is refused.
    std::uint8_t stopped = 0;
    bool disarmed = false;
    for (auto it = places_.end(); it != places_.begin();) {
        CallPlace& p = **--it;
        if (p.state_ != St::Queued) continue;
        const PlaceRole& r = p.role_;
        if (r.is_abort()) {
            reach_locked(p, fx);
            if (r.kind == Kind::Stop) stopped |= r.mask;
            if (r.kind == Kind::Disarm) disarmed = true;
        } else if (r.undoes(PlaceRole{Kind::Stop, stopped}) || (disarmed && r.undoes(PlaceRole::arm(false)))) {
            it = std::next(it);  // erased below: step back from its successor
            pass_locked(p, fx);
        }
    }
}

bool CallOrder::waiting_for_turn(CallPlace& p, std::function<void()> call_off) {
    Effects fx;
    bool waiting = false;
    {
        std::lock_guard lock(mutex_);
        if (p.state_ == St::Reached) {
            p.state_ = St::WaitingTurn;
            p.call_off_ = std::move(call_off);
            // With a close already listed, this calls off p itself; its callback then runs in
            // fx.run() before false is returned.
            advance_locked(fx);
        }
        waiting = p.state_ == St::WaitingTurn;
    }
    fx.run();
    return waiting;
}

void CallOrder::turn_came(CallPlace& p) {
    std::lock_guard lock(mutex_);
    // A place called off in the meantime keeps that state, so called_off() still reports it.
    if (p.state_ != St::WaitingTurn) return;
    // Nothing advances here: the place stays listed and, while Reached at the front, holds back
    // those behind it.
    p.state_ = St::Reached;
    p.call_off_ = nullptr;
}

void CallOrder::release(CallPlace& p) {
    Effects fx;
    {
        std::lock_guard lock(mutex_);
        // A passed or called-off place has already been erased, so its pos_ must not be used
        // again.
        if (!p.listed()) return;
        unlist_locked(p, St::Left);
        advance_locked(fx);
    }
    fx.run();
}

}  // namespace corvane::api
