#include "api/call_order.hpp"

#include <algorithm>

#include "api/stim_go.hpp"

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

namespace {

bool is_abort(const PlaceRole& r) { return r.kind == Kind::Stop || r.kind == Kind::Disarm; }

// Whether `abort` going first would be undone by `other` written after it.
bool undoes(const PlaceRole& other, const PlaceRole& abort) {
    if (abort.kind == Kind::Stop) return other.kind == Kind::Start && (other.mask & abort.mask) != 0;
    return abort.kind == Kind::Disarm && other.kind == Kind::Arm;
}

}  // namespace

// ---- CallPlace -------------------------------------------------------------------

CallPlace::~CallPlace() { release(); }

asio::awaitable<Status> CallPlace::reached() {
    auto bell = bell_.recv();  // g++ 12: see suspend()
    const std::optional<bool> rang = co_await std::move(bell);
    if (rang && !*rang) co_return Error(kPassedByAbort);
    co_return ok_status();
}

bool CallPlace::waiting_for_turn(std::function<void()> call_off) {
    return order_ && order_->waiting_for_turn(*this, std::move(call_off));
}

void CallPlace::turn_came() {
    if (order_) order_->turn_came(*this);
}

void CallPlace::release() {
    if (auto order = std::move(order_)) order->release(id_);
}

// ---- CallOrder -------------------------------------------------------------------

void CallOrder::Effects::run() {
    for (auto& b : reached) b.send(true);
    for (auto& b : passed) b.send(false);
    for (auto& f : call_off) f();
}

std::shared_ptr<CallPlace> CallOrder::take(PlaceRole role) {
    auto [tx, rx] = qx_ble_core::runtime::oneshot<bool>();
    Effects fx;
    std::shared_ptr<CallPlace> place;
    {
        std::lock_guard lock(mutex_);
        const std::uint64_t id = next_id_++;
        place = std::shared_ptr<CallPlace>(new CallPlace(shared_from_this(), role, id, std::move(rx)));
        entries_.push_back(Entry{place.get(), id, State::Queued, std::move(tx), {}});
        advance_locked(fx);
    }
    fx.run();
    return place;
}

std::size_t CallOrder::size() const {
    std::lock_guard lock(mutex_);
    return entries_.size();
}

void CallOrder::advance_locked(Effects& fx) {
    for (bool again = true; again;) {
        again = false;
        // A close calls off every place ahead of it that waits for a turn.
        bool close_behind = false;
        for (auto it = entries_.rbegin(); it != entries_.rend(); ++it) {
            if (close_behind && it->state == State::WaitingTurn) {
                it->place->called_off_.store(true);
                if (it->call_off) fx.call_off.push_back(std::move(it->call_off));
                it->place = nullptr;
            }
            if (it->place && it->place->role_.kind == Kind::Close) close_behind = true;
        }
        std::erase_if(entries_, [](const Entry& e) { return e.place == nullptr; });

        // The front may write; so may an abort behind a place that waits for
        // its turn, and the places it passes that would undo it are refused.
        bool waiting_ahead = false;
        for (std::size_t i = 0; i < entries_.size() && !again; ++i) {
            Entry& e = entries_[i];
            const PlaceRole role = e.place->role_;
            if (e.state == State::Queued && (i == 0 || (is_abort(role) && waiting_ahead))) {
                e.state = State::Reached;
                fx.reached.push_back(std::move(e.bell));
                for (std::size_t j = 0; j < i; ++j) {
                    Entry& a = entries_[j];
                    if (a.state != State::Queued || !undoes(a.place->role_, role)) continue;
                    fx.passed.push_back(std::move(a.bell));
                    a.place = nullptr;
                    again = true;
                }
                if (again) std::erase_if(entries_, [](const Entry& x) { return x.place == nullptr; });
            }
            if (!again && e.state == State::WaitingTurn) waiting_ahead = true;
        }
    }
}

bool CallOrder::waiting_for_turn(CallPlace& p, std::function<void()> call_off) {
    Effects fx;
    {
        std::lock_guard lock(mutex_);
        auto e = std::find_if(entries_.begin(), entries_.end(), [&](const Entry& x) { return x.id == p.id_; });
        if (e != entries_.end()) {
            e->state = State::WaitingTurn;
            e->call_off = std::move(call_off);
            advance_locked(fx);
        }
    }
    fx.run();
    return !p.called_off_.load();
}

void CallOrder::turn_came(CallPlace& p) {
    std::lock_guard lock(mutex_);
    auto e = std::find_if(entries_.begin(), entries_.end(), [&](const Entry& x) { return x.id == p.id_; });
    if (e == entries_.end() || e->state != State::WaitingTurn) return;
    e->state = State::Reached;
    e->call_off = nullptr;
}

void CallOrder::release(std::uint64_t id) {
    Effects fx;
    {
        std::lock_guard lock(mutex_);
        auto e = std::find_if(entries_.begin(), entries_.end(), [&](const Entry& x) { return x.id == id; });
        if (e == entries_.end()) return;
        entries_.erase(e);
        advance_locked(fx);
    }
    fx.run();
}

}  // namespace corvane::api
