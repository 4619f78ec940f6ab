/*
 * Keeps a process-wide table of which route holds each peripheral and how many opens of it are
 * under way, and turns notification bytes into frames for the holder's queue. An open claims its
 * peripheral, then either installs a route, which closes the earlier one, or gives up. Whether a
 * link must be dropped is decided under the table's lock, so that racing opens and closes agree.
 * Each route and each attempt also has a mutex of its own, and no function here holds that
 * together with the table's.
 */
#include "ble/ingress.hpp"

#include <map>

#include <asio/post.hpp>
#include <fmt/format.h>

#include "ble/central.hpp"
#include "ble/connection.hpp"
#include "runtime/spawn.hpp"
#include "utils/logging.hpp"

namespace corvane::ble {

namespace lt = log::target;
using qx_ble_core::runtime::SendStatus;

namespace {

// Who holds a peripheral, and which opens of it are under way.
struct Holding {
    std::shared_ptr<IngressRoute> route;
    std::size_t opens = 0;  // attempts that claimed it and have not ended
    bool owed = false;      // a disconnect left to those opens
};

std::mutex g_routes_mutex;
std::map<Uuid, Holding>& holdings() {
    static auto* m = new std::map<Uuid, Holding>();
    return *m;
}

// Call with g_routes_mutex held; the iterator may be invalid afterwards. owed needs no test,
// because it is set only while opens is above zero.
void erase_if_idle(std::map<Uuid, Holding>::iterator it) {
    if (!it->second.route && it->second.opens == 0) holdings().erase(it);
}

}  // namespace

// ---- opens under way -------------------------------------------------------------------

void OpenAttempt::claim(const Uuid& peripheral) {
    std::lock_guard lock(g_routes_mutex);
    // A second claim is ignored while one is held, so opens rises once for the single decrement in
    // give_up() or install_route().
    if (claimed_) return;
    claimed_ = peripheral;
    ++holdings()[peripheral].opens;
}

void OpenAttempt::connecting() {
    std::lock_guard lock(g_routes_mutex);
    connecting_ = true;
}

// Settles who must disconnect when an open fails. Say opens is 2 and the first, which had called
// connecting(), gives up: opens becomes 1 and owed true. If the second then gives up without
// having connected, owed still makes due true, opens reaches 0 and the peripheral is disconnected.
void OpenAttempt::give_up() {
    std::optional<Uuid> disconnect;
    {
        std::lock_guard lock(g_routes_mutex);
        if (!claimed_) return;
        // Ending the claim here makes a repeated call do nothing, as does a call after
        // install_route() has ended it.
        const Uuid id = *std::exchange(claimed_, std::nullopt);
        auto it = holdings().find(id);
        if (it == holdings().end()) return;
        Holding& h = it->second;
        --h.opens;
        const bool due = h.owed || connecting_;
        if (h.route) {
            h.owed = false;  // the holder's own close disconnects
        } else if (h.opens > 0) {
            h.owed = due;  // left to the open still under way
        } else {
            h.owed = false;
            if (due) disconnect = id;
        }
        erase_if_idle(it);
    }
    if (!disconnect) return;
    const std::string id = disconnect->to_string();
    log::info(lt::ble_lib, "BLE peripheral {} is left by an open that did not finish and held by nobody: disconnecting", id);
    qx_ble_core::runtime::runtime_spawn(disconnect_ble(id));
}

void OpenAttempt::when_settled(std::function<void()> report) {
    {
        std::lock_guard lock(mutex_);
        // Tested under the mutex that settle() holds while it stores the outcome and empties the
        // list, so a report is either queued in time or posted below, not missed.
        if (outcome() == Outcome::Pending) {
            reports_.push_back(std::move(report));
            return;
        }
    }
    asio::post(ble_runtime().get_executor(), std::move(report));
}

void OpenAttempt::settle(Outcome outcome) {
    std::vector<std::function<void()>> due;
    {
        std::lock_guard lock(mutex_);
        if (this->outcome() != Outcome::Pending) return;
        outcome_.store(outcome, std::memory_order_release);
        due.swap(reports_);
    }
    for (auto& report : due) asio::post(ble_runtime().get_executor(), std::move(report));
}

// A Pending attempt gets the same text as a delivered one, so the wording is final only after the
// attempt has settled.
std::string takeover_text(const Uuid& peripheral, const OpenAttempt& by) {
    if (by.outcome() == OpenAttempt::Outcome::Cancelled)
        return fmt::format(
            "BLE peripheral {} was taken over by an open that was cancelled: close this handle and open again",
            peripheral.to_string());
    return fmt::format("BLE peripheral {} was taken over by handle {}", peripheral.to_string(), by.handle());
}

// ---- routes ------------------------------------------------------------------------------

IngressRoute::IngressRoute(api::IngressSender sender, asio::any_io_executor ex)
    : sender_(std::move(sender)), timer_(std::move(ex)) {}

IngressRoute::~IngressRoute() = default;

std::optional<std::uint64_t> IngressRoute::taken_over_by() const {
    std::lock_guard lock(g_routes_mutex);
    if (!taken_over_) return std::nullopt;
    return taken_over_->handle();
}

std::shared_ptr<const OpenAttempt> IngressRoute::taken_over() const {
    std::lock_guard lock(g_routes_mutex);
    return taken_over_;
}

void IngressRoute::on_taken_over(std::function<void(const std::string&)> report) {
    std::lock_guard lock(mutex_);
    on_taken_over_ = std::move(report);
}

std::function<void(const std::string&)> IngressRoute::take_takeover_report() {
    std::lock_guard lock(mutex_);
    return std::exchange(on_taken_over_, nullptr);
}
// Call with mutex_ held. Frames that cannot be queued are logged and lost; after close() there is
// no sender, which counts as Closed.
void IngressRoute::offer_locked(std::vector<protocol::Frame>& frames) {
    for (auto& f : frames) {
        const SendStatus st = sender_ ? sender_->try_send(std::move(f)) : SendStatus::Closed;
        if (st == SendStatus::Full)
            log::warn(lt::ble_lib, "BleIngress queue lagged, dropped frame: {}", "Full(..)");
        else if (st == SendStatus::Closed)
            log::warn(lt::ble_lib, "BleIngress queue lagged, dropped frame: {}", "Closed(..)");
    }
}

void IngressRoute::feed(std::span<const std::uint8_t> bytes, std::chrono::steady_clock::time_point received) {
    std::lock_guard lock(mutex_);
    auto frames = decoder_.decode(bytes, received);
    offer_locked(frames);
    const auto now = std::chrono::steady_clock::now();
    watch_.note(decoder_, now);
    watch_locked(now);
}

// Gives up the frames overdue, then keeps the timer armed for the deadline
// of the frame still pending.
void IngressRoute::watch_locked(std::chrono::steady_clock::time_point now) {
    std::vector<protocol::Frame> frames;
    const auto due = watch_.settle(decoder_, now, frames, lt::ble_lib);
    offer_locked(frames);
    if (armed_for_ == due) return;  // armed for this frame already
    armed_for_ = due;
    // Cancelling a timer cannot recall a handler already queued with success. If wait 4 is queued
    // that way and the deadline then moves, generation_ is 5 and on_timer(4) returns without
    // acting.
    const std::uint64_t gen = ++generation_;
    if (!due) {
        timer_.cancel();
        return;
    }
    timer_.expires_at(*due);
    // The weak pointer keeps a pending wait from prolonging the route's life.
    timer_.async_wait([w = weak_from_this(), gen](const std::error_code& ec) {
        if (ec) return;
        if (auto self = w.lock()) self->on_timer(gen);
    });
}

void IngressRoute::on_timer(std::uint64_t generation) {
    std::lock_guard lock(mutex_);
    if (generation != generation_ || !armed_for_ || !sender_) return;
    // The wait has been used up. Without this reset, watch_locked() would take an unchanged
    // deadline as already armed and start no new wait.
    armed_for_.reset();
    watch_locked(std::chrono::steady_clock::now());
}

void IngressRoute::close() {
    // Declared before the lock, so the sender is destroyed after mutex_ is released. The reset
    // below is still needed, since moving from an optional leaves it engaged.
    std::optional<api::IngressSender> gone;
    std::lock_guard lock(mutex_);
    gone = std::move(sender_);
    sender_.reset();
    watch_.clear();
    armed_for_.reset();
    ++generation_;
    timer_.cancel();
}

std::shared_ptr<IngressRoute> install_route(const Uuid& peripheral, api::IngressSender sender,
                                            std::shared_ptr<OpenAttempt> attempt, asio::any_io_executor ex) {
    auto route = std::make_shared<IngressRoute>(std::move(sender), std::move(ex));
    std::shared_ptr<IngressRoute> old;
    {
        // Marked with the swap: whatever order opens race in, one route holds.
        std::lock_guard lock(g_routes_mutex);
        // A refusal leaves the claim in place, so the opener must still call give_up().
        if (attempt->outcome() == OpenAttempt::Outcome::Cancelled) return nullptr;
        Holding& h = holdings()[peripheral];
        old = std::exchange(h.route, route);
        if (old) old->taken_over_ = attempt;
        // An attempt that never claimed, as in the overload taking a holder, must not lower the
        // count.
        if (attempt->claimed_ == peripheral) {
            attempt->claimed_.reset();
            --h.opens;
        }
        h.owed = false;  // the new holder's close disconnects
    }
    if (old) {
        log::debug(lt::ble_lib, "BLE peripheral {} taken from an earlier device", peripheral.to_string());
        old->close();
        // The report alone waits for the outcome: the route it came from need not live on.
        if (auto report = old->take_takeover_report())
            attempt->when_settled([report = std::move(report), peripheral, attempt] {
                report(takeover_text(peripheral, *attempt));
            });
    }
    return route;
}

std::shared_ptr<IngressRoute> install_route(const Uuid& peripheral, api::IngressSender sender, std::uint64_t holder,
                                            asio::any_io_executor ex) {
    auto given = std::make_shared<OpenAttempt>(holder);
    // Settled beforehand, so the install is not refused and a replaced route's report is posted at
    // once.
    given->delivered();
    return install_route(peripheral, std::move(sender), std::move(given), std::move(ex));
}

std::shared_ptr<IngressRoute> install_route(const Uuid& peripheral, api::IngressSender sender, std::uint64_t holder) {
    return install_route(peripheral, std::move(sender), holder, ble_runtime().get_executor());
}

// A route that was already replaced is still closed, but the table stays as it is and the result
// is false. Opens under way are not considered here, unlike in leave_peripheral().
bool remove_route(const Uuid& peripheral, const std::shared_ptr<IngressRoute>& own) {
    if (!own) return false;
    bool removed = false;
    {
        std::lock_guard lock(g_routes_mutex);
        auto it = holdings().find(peripheral);
        if (it != holdings().end() && it->second.route == own) {
            it->second.route.reset();
            erase_if_idle(it);
            removed = true;
        }
    }
    own->close();
    return removed;
}

Leave leave_peripheral(const Uuid& peripheral, const std::shared_ptr<IngressRoute>& own) {
    if (!own) return Leave::Disconnect;
    Leave how = Leave::Disconnect;
    {
        std::lock_guard lock(g_routes_mutex);
        auto it = holdings().find(peripheral);
        const bool found = it != holdings().end();
        if (found && it->second.route == own) it->second.route.reset();
        // Tested before opens: once replaced, this device has no say over the link, even if a
        // third open is under way.
        if (own->taken_over_) {
            how = Leave::TakenOver;
        } else if (found && it->second.opens > 0) {
            // The debt passes to the open: install_route() clears it, while give_up() carries it
            // out or hands it on.
            it->second.owed = true;
            how = Leave::ForOpen;
        }
        if (found) erase_if_idle(it);
    }
    own->close();
    return how;
}

void route_notification(const Uuid& peripheral, std::span<const std::uint8_t> bytes,
                        std::chrono::steady_clock::time_point received) {
    std::shared_ptr<IngressRoute> route;
    {
        std::lock_guard lock(g_routes_mutex);
        auto it = holdings().find(peripheral);
        if (it == holdings().end() || !it->second.route) return;
        // The copied pointer keeps the route alive while it decodes outside the table's lock, so
        // one peripheral's decoding does not hold up the others.
        route = it->second.route;
    }
    route->feed(bytes, received);
}

}  // namespace corvane::ble
