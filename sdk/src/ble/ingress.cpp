#include "ble/ingress.hpp"

#include <map>

#include "ble/central.hpp"
#include "utils/logging.hpp"

namespace corvane::ble {

namespace lt = log::target;
using qx_ble_core::runtime::SendStatus;

namespace {

std::mutex g_routes_mutex;
std::map<Uuid, std::shared_ptr<IngressRoute>>& routes() {
    static auto* m = new std::map<Uuid, std::shared_ptr<IngressRoute>>();
    return *m;
}

}  // namespace

IngressRoute::IngressRoute(api::IngressSender sender, asio::any_io_executor ex)
    : sender_(std::move(sender)), timer_(std::move(ex)) {}

IngressRoute::~IngressRoute() = default;

std::optional<std::uint64_t> IngressRoute::taken_over_by() const {
    std::lock_guard lock(g_routes_mutex);
    return taken_over_by_;
}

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
    const std::uint64_t gen = ++generation_;
    if (!due) {
        timer_.cancel();
        return;
    }
    timer_.expires_at(*due);
    timer_.async_wait([w = weak_from_this(), gen](const std::error_code& ec) {
        if (ec) return;
        if (auto self = w.lock()) self->on_timer(gen);
    });
}

void IngressRoute::on_timer(std::uint64_t generation) {
    std::lock_guard lock(mutex_);
    if (generation != generation_ || !armed_for_ || !sender_) return;
    armed_for_.reset();
    watch_locked(std::chrono::steady_clock::now());
}

void IngressRoute::close() {
    std::optional<api::IngressSender> gone;
    std::lock_guard lock(mutex_);
    gone = std::move(sender_);
    sender_.reset();
    watch_.clear();
    armed_for_.reset();
    ++generation_;
    timer_.cancel();
}

std::shared_ptr<IngressRoute> install_route(const Uuid& peripheral, api::IngressSender sender, std::uint64_t holder,
                                            asio::any_io_executor ex) {
    auto route = std::make_shared<IngressRoute>(std::move(sender), std::move(ex));
    std::shared_ptr<IngressRoute> old;
    {
        // Marked with the swap: whatever order opens race in, one route holds.
        std::lock_guard lock(g_routes_mutex);
        old = std::exchange(routes()[peripheral], route);
        if (old) old->taken_over_by_ = holder;
    }
    if (old) old->close();
    return route;
}

std::shared_ptr<IngressRoute> install_route(const Uuid& peripheral, api::IngressSender sender, std::uint64_t holder) {
    return install_route(peripheral, std::move(sender), holder, ble_runtime().get_executor());
}

bool remove_route(const Uuid& peripheral, const std::shared_ptr<IngressRoute>& own) {
    if (!own) return false;
    bool removed = false;
    {
        std::lock_guard lock(g_routes_mutex);
        auto it = routes().find(peripheral);
        if (it != routes().end() && it->second == own) {
            routes().erase(it);
            removed = true;
        }
    }
    own->close();
    return removed;
}

void route_notification(const Uuid& peripheral, std::span<const std::uint8_t> bytes,
                        std::chrono::steady_clock::time_point received) {
    std::shared_ptr<IngressRoute> route;
    {
        std::lock_guard lock(g_routes_mutex);
        auto it = routes().find(peripheral);
        if (it == routes().end()) return;
        route = it->second;
    }
    route->feed(bytes, received);
}

}  // namespace corvane::ble
