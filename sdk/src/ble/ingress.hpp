// The data path of devices opened over BLE: one route per peripheral from
// its RX notifications to the device's ingress queue, each route with a
// frame decoder of its own, so a frame may span notifications; and which
// opens are under way for a peripheral.
//
//   auto attempt = std::make_shared<OpenAttempt>(handle);
//   attempt->claim(id);                                               // the open knows its peripheral
//   auto route = install_route(id, std::move(ingress_tx), attempt, ex);  // takes over an earlier one
//   route_notification(id, bytes, received);                          // the notification handler
//   Leave how = leave_peripheral(id, route);                          // a close: disconnect or not
//   attempt->delivered();                                             // or cancelled()
//
// The route installed last holds the peripheral: the one it replaced is
// closed and remembers the open that took the peripheral over. That open's
// handle is named only once its caller has it; a device taken over by an
// open that was cancelled says so instead.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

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

class IngressRoute;
enum class Leave;

// One open of a BLE device, shared by the opener and the call that hands
// its handle out. From claim() until its route is installed or it gives up,
// the open is under way for its peripheral: a close of an earlier device of
// that peripheral then leaves it connected. An open that gives up after it
// may have connected (or after such a close) disconnects the peripheral,
// unless a device holds it or another open is under way, which then takes
// that over.
class OpenAttempt {
public:
    enum class Outcome { Pending, Delivered, Cancelled };

    explicit OpenAttempt(std::uint64_t handle) : handle_(handle) {}
    OpenAttempt(const OpenAttempt&) = delete;
    OpenAttempt& operator=(const OpenAttempt&) = delete;

    std::uint64_t handle() const { return handle_; }
    Outcome outcome() const { return outcome_.load(std::memory_order_acquire); }

    // The open knows its peripheral (once).
    void claim(const Uuid& peripheral);
    // From here the open may have connected the peripheral.
    void connecting();
    // The open ends without a route of its own; nothing once it has one.
    void give_up();

    // The caller has the handle, or never will; the first one counts.
    void delivered() { settle(Outcome::Delivered); }
    void cancelled() { settle(Outcome::Cancelled); }
    // Runs `report` on the BLE runtime once the outcome is known (at once
    // when it is): never where the outcome is settled, which may hold the GIL.
    void when_settled(std::function<void()> report);

private:
    friend std::shared_ptr<IngressRoute> install_route(const Uuid&, api::IngressSender,
                                                       std::shared_ptr<OpenAttempt>, asio::any_io_executor);
    void settle(Outcome outcome);

    const std::uint64_t handle_;
    std::atomic<Outcome> outcome_{Outcome::Pending};
    // Under the route table's lock.
    std::optional<Uuid> claimed_;
    bool connecting_ = false;
    std::mutex mutex_;
    std::vector<std::function<void()>> reports_;  // under mutex_, until settled
};

// Why a device taken over by `by` cannot be used any more: "BLE peripheral
// ID was taken over by handle N", or by an open that was cancelled.
std::string takeover_text(const Uuid& peripheral, const OpenAttempt& by);

class IngressRoute : public std::enable_shared_from_this<IngressRoute> {
public:
    IngressRoute(api::IngressSender sender, asio::any_io_executor ex);
    ~IngressRoute();

    // The handle of the open whose route replaced this one, if one did.
    std::optional<std::uint64_t> taken_over_by() const;
    // That open itself.
    std::shared_ptr<const OpenAttempt> taken_over() const;
    // Called with takeover_text() once the open that takes this route's
    // peripheral over has settled (see OpenAttempt::when_settled). Set by the
    // opener, before anybody can use the device.
    void on_taken_over(std::function<void(const std::string&)> report);

    // Decodes one notification, received at `received`, and offers its
    // frames without waiting.
    void feed(std::span<const std::uint8_t> bytes, std::chrono::steady_clock::time_point received = {});
    // Releases the queue's sending end: the device's frame task drains and ends.
    void close();

private:
    friend std::shared_ptr<IngressRoute> install_route(const Uuid&, api::IngressSender,
                                                       std::shared_ptr<OpenAttempt>, asio::any_io_executor);
    friend Leave leave_peripheral(const Uuid&, const std::shared_ptr<IngressRoute>&);
    void offer_locked(std::vector<protocol::Frame>& frames);
    void watch_locked(std::chrono::steady_clock::time_point now);
    void on_timer(std::uint64_t generation);
    std::function<void(const std::string&)> take_takeover_report();

    std::shared_ptr<const OpenAttempt> taken_over_;  // under the route table's lock
    std::mutex mutex_;
    std::function<void(const std::string&)> on_taken_over_;  // under mutex_
    protocol::FrameDecoder decoder_;
    std::optional<api::IngressSender> sender_;
    protocol::FrameWatch watch_{kBleBytesPerSecond};
    asio::steady_timer timer_;
    std::optional<std::chrono::steady_clock::time_point> armed_for_;  // the timer's deadline
    std::uint64_t generation_ = 0;
};

// Routes the peripheral's notifications to `sender`, for the device that
// `attempt` opens; an earlier route of the peripheral is closed and taken
// over by it, and the attempt's claim ends. Refused (nullptr) once the
// attempt was cancelled: a device nobody will have takes nothing over.
// Timers run on `ex`.
std::shared_ptr<IngressRoute> install_route(const Uuid& peripheral, api::IngressSender sender,
                                            std::shared_ptr<OpenAttempt> attempt, asio::any_io_executor ex);
// The same for the device of handle `holder`, whose caller has it already;
// timers on the BLE runtime, or on `ex`.
std::shared_ptr<IngressRoute> install_route(const Uuid& peripheral, api::IngressSender sender, std::uint64_t holder);
std::shared_ptr<IngressRoute> install_route(const Uuid& peripheral, api::IngressSender sender, std::uint64_t holder,
                                            asio::any_io_executor ex);
// Removes and closes the peripheral's route if it is still `own`.
bool remove_route(const Uuid& peripheral, const std::shared_ptr<IngressRoute>& own);

// What the close of the device of route `own` does with the peripheral.
enum class Leave {
    Disconnect,   // nobody else has it
    TakenOver,    // another open took it over
    ForOpen,      // an open of it is under way: left connected for that one
};
// Removes and closes `own` as remove_route() does and answers, in the same
// step, whether the peripheral is to be disconnected.
Leave leave_peripheral(const Uuid& peripheral, const std::shared_ptr<IngressRoute>& own);
// Hands one RX notification, received at `received`, to the peripheral's
// route, if it has one.
void route_notification(const Uuid& peripheral, std::span<const std::uint8_t> bytes,
                        std::chrono::steady_clock::time_point received = {});

}  // namespace corvane::ble
