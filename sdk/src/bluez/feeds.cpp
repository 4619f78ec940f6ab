/*
 * Lets a producer that must not block feed consumers that drain at their own pace. A notification
 * is charged to a shared budget before it is queued, and the charge rides in its hold, so letting
 * go of the hold gives the share back. A central event goes into one of two deques under the
 * feed's mutex; push() then rings a one-slot bell, which wakes a task that calls take() and sends
 * the result to a one-slot listener queue. Sequence numbers relate the two deques, so a state
 * event knows which ordinary events came before it.
 */
#include "bluez/feeds.hpp"

#include <algorithm>

#include "runtime/spawn.hpp"
#include "utils/logging.hpp"

namespace corvane::bluez {

namespace rt = qx_ble_core::runtime;
namespace lt = log::target;

// ---- notifications ------------------------------------------------------------

struct NotificationSink::Budget {
    explicit Budget(std::string d) : device(std::move(d)) {}

    // Bounds bytes only; the item count is bounded by the capacity of the queue behind the sink.
    // The limit is 4096 * 512 = 2097152 bytes: with 2097000 held, a value of 152 bytes still fits
    // and one of 153 is refused.
    bool admit(std::size_t n) {
        std::lock_guard lock(mutex);
        // One value is always let through: the bound is on what piles up.
        if (items > 0 && bytes + n > kNotificationBytes) return false;
        ++items;
        bytes += n;
        return true;
    }
    void drop() {
        std::lock_guard lock(mutex);
        ++dropped;
    }
    // Reached through ~Charge, on whichever thread lets the hold go. The count is reported and
    // zeroed once at most 2048 items and 1048576 bytes remain, and logged after unlocking so that
    // admit() does not wait on the logger.
    void release(std::size_t n) {
        std::uint64_t report = 0;
        {
            std::lock_guard lock(mutex);
            --items;
            bytes -= n;
            if (dropped && items <= kNotificationItems / 2 && bytes <= kNotificationBytes / 2)
                report = std::exchange(dropped, 0);
        }
        if (report)
            log::warn(lt::ble_lib, "Dropped {} notifications from device: {} (handler lagging)", report, device);
    }

    const std::string device;
    std::mutex mutex;
    std::size_t items = 0;  // waiting or in the handler's hands
    std::size_t bytes = 0;
    std::uint64_t dropped = 0;  // of the current burst
};

namespace {
// Held by a queued notification: its share of the budget.
struct Charge {
    // Shares ownership of the budget, since a handler may keep a notification after the sink is
    // gone.
    Charge(std::shared_ptr<NotificationSink::Budget> b, std::size_t n) : budget(std::move(b)), bytes(n) {}
    ~Charge() { budget->release(bytes); }
    std::shared_ptr<NotificationSink::Budget> budget;
    std::size_t bytes;
};
}  // namespace

NotificationSink::NotificationSink(rt::QueueSender<Notification> tx, std::string device)
    : tx_(std::move(tx)), budget_(std::make_shared<Budget>(std::move(device))) {}

void NotificationSink::offer(Notification n) {
    const std::size_t size = n.value.size();
    if (!budget_->admit(size)) {
        budget_->drop();
        return;
    }
    // Attached before sending: once queued, the notification may be consumed and released at any
    // moment.
    n.hold = std::make_shared<Charge>(budget_, size);
    const auto st = tx_.try_send(std::move(n));
    if (st == rt::SendStatus::Sent) return;
    // A refused notification returns its share at once. Only a full queue counts as a loss; a
    // closed one has no consumer left to miss anything.
    n.hold.reset();
    if (st == rt::SendStatus::Full) budget_->drop();
}

// ---- central events -----------------------------------------------------------

EventFeed::EventFeed(std::string adapter_path, Clock clock)
    : adapter_path_(std::move(adapter_path)),
      clock_(clock ? std::move(clock) : Clock([] { return std::chrono::steady_clock::now(); })) {}

bool EventFeed::is_state(const CentralEvent& e) {
    using Kind = CentralEvent::Kind;
    return e.kind == Kind::Connected || e.kind == Kind::Disconnected || e.kind == Kind::StateUpdate;
}

struct EventFeedTask {
    // Holds the feed only between waits: once its owner drops it, the bell
    // closes and the task ends.
    static asio::awaitable<void> run(std::weak_ptr<EventFeed> weak, rt::QueueReceiver<char> bell,
                                     rt::QueueSender<CentralEvent> tx) {
        for (;;) {
            std::optional<CentralEvent> next;
            {
                auto feed = weak.lock();
                if (!feed) break;
                next = feed->take();
            }
            if (!next) {
                // A ring that came after take() is kept in the bell's slot, so recv() returns at
                // once and the event is not missed.
                if (!co_await bell.recv()) break;
                continue;
            }
            // Room for one: a state event ready meanwhile is next.
            if (co_await tx.send(std::move(*next)) == rt::SendStatus::Closed) {
                if (auto feed = weak.lock()) feed->finish();
                break;
            }
        }
    }
};

std::pair<std::shared_ptr<EventFeed>, EventStream> EventFeed::open(std::string adapter_path, Clock clock) {
    auto feed = std::make_shared<EventFeed>(std::move(adapter_path), std::move(clock));
    auto [bell_tx, bell_rx] = rt::bounded_queue<char>(1);
    // One slot keeps the choice of the next event late: what is already in here can no longer be
    // overtaken by a state event.
    auto [tx, rx] = rt::bounded_queue<CentralEvent>(1);
    feed->bell_ = std::move(bell_tx);
    rt::runtime_spawn(EventFeedTask::run(feed, std::move(bell_rx), std::move(tx)));
    return {std::move(feed), std::move(rx)};
}

void EventFeed::push(CentralEvent e) {
    {
        std::lock_guard lock(mutex_);
        if (closed_) return;
        if (is_state(e)) {
            // Takes the next number without using it up: after ordinary events 0 and 1 a state
            // event gets before = 2, and the next ordinary event is numbered 2 as well, which is
            // not below it and so counts as later.
            State s{std::move(e), next_seq_, clock_()};
            // Adapter state belongs to no peripheral: nothing to wait behind.
            if (s.event.kind == CentralEvent::Kind::StateUpdate)
                s.released = true;
            else if (others_.size() >= kEventBacklog)
                release_locked(s);
            state_.push_back(std::move(s));
        } else {
            if (others_.size() >= kEventBacklog) {
                ++dropped_;
                return;
            }
            others_.push_back(Other{std::move(e), next_seq_++});
            // A full backlog means the listener lags: no state event waits then.
            if (others_.size() >= kEventBacklog)
                for (auto& s : state_)
                    if (!s.released) release_locked(s);
        }
    }
    bell_.try_send('\0');  // Full: already rung
}

void EventFeed::release_locked(State& s) {
    const auto before = others_.size();
    others_.erase(std::remove_if(others_.begin(), others_.end(),
                                 [&](const Other& o) { return o.seq < s.before && o.event.id == s.event.id; }),
                  others_.end());
    dropped_ += before - others_.size();
    s.released = true;
}

bool EventFeed::ready_locked(std::size_t i) const {
    const State& s = state_[i];
    if (s.event.kind == CentralEvent::Kind::StateUpdate) return true;
    // An earlier link event of the same peripheral blocks this one even if released, so Connected
    // and Disconnected cannot swap.
    for (std::size_t j = 0; j < i; ++j)
        if (state_[j].event.kind != CentralEvent::Kind::StateUpdate && state_[j].event.id == s.event.id) return false;
    if (s.released) return true;
    for (const Other& o : others_) {
        if (o.seq >= s.before) break;  // in push order
        if (o.event.id == s.event.id) return false;
    }
    return true;
}

std::optional<CentralEvent> EventFeed::take() {
    std::optional<CentralEvent> next;
    std::uint64_t report = 0;
    {
        std::lock_guard lock(mutex_);
        std::optional<std::chrono::steady_clock::time_point> now;
        for (auto& s : state_) {
            if (s.released) continue;
            if (!now) now = clock_();
            if (*now - s.since >= kStateEventWait) release_locked(s);
        }
        for (std::size_t i = 0; i < state_.size() && !next; ++i) {
            if (!ready_locked(i)) continue;
            next = std::move(state_[i].event);
            state_.erase(state_.begin() + static_cast<std::ptrdiff_t>(i));
        }
        // The first state event can be blocked only by an ordinary event, so nothing is returned
        // only when both deques are empty; the task therefore needs no timer beside the bell.
        if (!next && !others_.empty()) {
            next = std::move(others_.front().event);
            others_.pop_front();
        }
        if (dropped_ && others_.size() <= kEventBacklog / 2) report = std::exchange(dropped_, 0);
    }
    if (report)
        log::warn(lt::ble_lib, "Dropped {} central events from adapter: {} (listener lagging)", report,
                  adapter_path_);
    return next;
}

// Called once the listener's queue is closed; later push() calls then return at once.
void EventFeed::finish() {
    std::lock_guard lock(mutex_);
    closed_ = true;
    state_.clear();
    others_.clear();
}

std::size_t EventFeed::waiting() const {
    std::lock_guard lock(mutex_);
    return state_.size() + others_.size();
}

bool EventFeed::is_closed() const {
    std::lock_guard lock(mutex_);
    return closed_;
}

}  // namespace corvane::bluez
