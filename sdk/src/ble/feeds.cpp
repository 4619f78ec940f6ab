/*
 * Passes notifications and central events to slower consumers without making the producer wait.
 * NotificationSink charges each queued value to a shared budget, and the charge travels with the
 * value, so it is returned when the value's hold is released. EventFeed sorts events into two
 * lists; push() rings a one-slot bell, and a spawned task takes events out one by one and sends
 * them into a one-slot queue. Losses are counted and logged once the backlog has shrunk.
 */
#include "ble/feeds.hpp"

#include <algorithm>

#include "runtime/spawn.hpp"
#include "utils/logging.hpp"

namespace corvane::ble {

namespace rt = qx_ble_core::runtime;
namespace lt = log::target;

// ---- notifications ------------------------------------------------------------

struct NotificationSink::Budget {
    explicit Budget(std::string d) : device(std::move(d)) {}

    // Each true result must be matched by one release() with the same n; Charge sees to that.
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
    void release(std::size_t n) {
        std::uint64_t report = 0;
        {
            std::lock_guard lock(mutex);
            --items;
            bytes -= n;
            // Both limits must be down to half, so a lagging handler gives one line per burst
            // rather than one per lost value. The line is written after unlocking.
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
    n.hold = std::make_shared<Charge>(budget_, size);
    const auto st = tx_.try_send(std::move(n));
    if (st == rt::SendStatus::Sent) return;
    // If the refused send left the hold in n, its charge is returned here, before drop() counts
    // the loss.
    n.hold.reset();
    // A closed queue is not counted: its receiver is gone, not lagging.
    if (st == rt::SendStatus::Full) budget_->drop();
}

// ---- central events -----------------------------------------------------------

EventFeed::EventFeed(std::string adapter_path) : adapter_path_(std::move(adapter_path)) {}

// Events of these kinds go to the list without a size limit, and take() serves that list first.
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
                // No ring is lost: a push between take() and this wait leaves the bell's slot
                // filled, so recv() returns at once. One ring may stand for several pushes, since
                // the loop drains until take() finds nothing.
                if (!co_await bell.recv()) break;
                continue;
            }
            // Room for one: a state event pushed meanwhile is next.
            if (co_await tx.send(std::move(*next)) == rt::SendStatus::Closed) {
                if (auto feed = weak.lock()) feed->finish();
                break;
            }
        }
    }
};

std::pair<std::shared_ptr<EventFeed>, EventStream> EventFeed::open(std::string adapter_path) {
    auto feed = std::make_shared<EventFeed>(std::move(adapter_path));
    auto [bell_tx, bell_rx] = rt::bounded_queue<char>(1);
    auto [tx, rx] = rt::bounded_queue<CentralEvent>(1);
    feed->bell_ = std::move(bell_tx);
    // The task receives a weak pointer only; the returned shared_ptr keeps the feed alive, and
    // with it the bell's sender.
    rt::runtime_spawn(EventFeedTask::run(feed, std::move(bell_rx), std::move(tx)));
    return {std::move(feed), std::move(rx)};
}

void EventFeed::push(CentralEvent e) {
    {
        std::lock_guard lock(mutex_);
        if (closed_) return;
        if (is_state(e)) {
            // take() serves state events first, so older events of the same peripheral would
            // surface after the change. With others_ holding A, B, A, a Disconnected for A leaves
            // B and adds 2 to dropped_. A StateUpdate removes nothing.
            if (e.kind != CentralEvent::Kind::StateUpdate) {
                // Its peripheral's earlier events would come after it.
                const auto before = others_.size();
                others_.erase(std::remove_if(others_.begin(), others_.end(),
                                             [&](const CentralEvent& o) { return o.id == e.id; }),
                              others_.end());
                dropped_ += before - others_.size();
            }
            state_.push_back(std::move(e));
        } else if (others_.size() >= kEventBacklog) {
            ++dropped_;
            return;
        } else {
            others_.push_back(std::move(e));
        }
    }
    bell_.try_send('\0');  // Full: already rung
}

std::optional<CentralEvent> EventFeed::take() {
    std::optional<CentralEvent> next;
    std::uint64_t report = 0;
    {
        std::lock_guard lock(mutex_);
        if (!state_.empty()) {
            next = std::move(state_.front());
            state_.pop_front();
        } else if (!others_.empty()) {
            next = std::move(others_.front());
            others_.pop_front();
        }
        // Checked on every take, even one that yields a state event or nothing.
        if (dropped_ && others_.size() <= kEventBacklog / 2) report = std::exchange(dropped_, 0);
    }
    if (report)
        log::warn(lt::ble_lib, "Dropped {} central events from adapter: {} (listener lagging)", report,
                  adapter_path_);
    return next;
}

void EventFeed::finish() {
    std::lock_guard lock(mutex_);
    closed_ = true;
    state_.clear();
    others_.clear();
}

// Leaves out an event the task has already taken and is sending.
std::size_t EventFeed::waiting() const {
    std::lock_guard lock(mutex_);
    return state_.size() + others_.size();
}

bool EventFeed::is_closed() const {
    std::lock_guard lock(mutex_);
    return closed_;
}

}  // namespace corvane::ble
