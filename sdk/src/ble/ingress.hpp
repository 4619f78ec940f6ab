// The data path of devices opened over BLE: one route per peripheral from
// its RX notifications to the device's ingress queue, each route with a
// frame decoder of its own, so a frame may span notifications.
//
//   auto route = install_route(id, std::move(ingress_tx), handle);  // takes over an earlier one
//   route_notification(id, bytes, received);                          // the notification handler
//   remove_route(id, route);                                          // only while still its own
//
// The route installed last holds the peripheral: the one it replaced is
// closed and remembers the handle that took the peripheral over.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>

#include <asio/any_io_executor.hpp>
#include <asio/steady_timer.hpp>

#include "api/frame_processing.hpp"
#include "callbacks/uuid.hpp"
#include "protocol/frame.hpp"
#include "protocol/frame_watch.hpp"

namespace corvane::ble {

using qx_ble_core::callbacks::Uuid;

// The link rate a false header's deadline is reckoned with: a slow BLE 4
// link (20-byte notifications, a few per 30 ms connection event).
inline constexpr std::uint32_t kBleBytesPerSecond = 4000;

class IngressRoute : public std::enable_shared_from_this<IngressRoute> {
public:
    IngressRoute(api::IngressSender sender, asio::any_io_executor ex);
    ~IngressRoute();

    // The holder of the route that replaced this one, if one did.
    std::optional<std::uint64_t> taken_over_by() const;

    // Decodes one notification, received at `received`, and offers its
    // frames without waiting.
    void feed(std::span<const std::uint8_t> bytes, std::chrono::steady_clock::time_point received = {});
    // Releases the queue's sending end: the device's frame task drains and ends.
    void close();

private:
    friend std::shared_ptr<IngressRoute> install_route(const Uuid&, api::IngressSender, std::uint64_t,
                                                       asio::any_io_executor);
    void offer_locked(std::vector<protocol::Frame>& frames);
    void watch_locked(std::chrono::steady_clock::time_point now);
    void on_timer(std::uint64_t generation);

    std::optional<std::uint64_t> taken_over_by_;  // under the route table's lock
    std::mutex mutex_;
    protocol::FrameDecoder decoder_;
    std::optional<api::IngressSender> sender_;
    protocol::FrameWatch watch_{kBleBytesPerSecond};
    asio::steady_timer timer_;
    std::optional<std::chrono::steady_clock::time_point> armed_for_;  // the timer's deadline
    std::uint64_t generation_ = 0;
};

// Routes the peripheral's notifications to `sender`, for the device of
// handle `holder`; an earlier route of the peripheral is closed and taken
// over by `holder`. Timers run on the BLE runtime.
std::shared_ptr<IngressRoute> install_route(const Uuid& peripheral, api::IngressSender sender, std::uint64_t holder);
// The same with the decoder's timers on `ex`.
std::shared_ptr<IngressRoute> install_route(const Uuid& peripheral, api::IngressSender sender, std::uint64_t holder,
                                            asio::any_io_executor ex);
// Removes and closes the peripheral's route if it is still `own`.
bool remove_route(const Uuid& peripheral, const std::shared_ptr<IngressRoute>& own);
// Hands one RX notification, received at `received`, to the peripheral's
// route, if it has one.
void route_notification(const Uuid& peripheral, std::span<const std::uint8_t> bytes,
                        std::chrono::steady_clock::time_point received = {});

}  // namespace corvane::ble
