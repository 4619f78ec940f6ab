/*
 * Splits outgoing data into chunks that fit the link and writes them to a peripheral, and ties
 * this to the life of an opened device. A send first checks the closing flags and whether another
 * open took the peripheral over, then goes through adapter, id and peripheral lookup to the
 * chunked write. Closing runs in two steps: shutdown stops the frame task, then detaching decides
 * whether the peripheral may be disconnected. The route is shared with the ingress code, and its
 * mark of a takeover is what refuses later sends.
 */
#include "ble/transport.hpp"

#include <algorithm>
#include <shared_mutex>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "ble/central.hpp"
#include "ble/client.hpp"
#include "ble/connection.hpp"
#include "ble/ids.hpp"
#include "ble/ingress.hpp"
#include "callbacks/callbacks.hpp"
#include "utils/logging.hpp"

namespace corvane::ble {

namespace cb = qx_ble_core::callbacks;
namespace lt = log::target;

namespace {

std::shared_mutex g_mtu_mutex;
// Starts at the maximum, so until a smaller value is set the link's own MTU decides the chunk
// size.
std::size_t g_mtu = kMaxMtu;

// The result points into the given list, which must outlive it; null means no characteristic of
// the service has the needed write property.
const Characteristic* write_characteristic(const std::vector<Characteristic>& chars, bool without_response) {
    const std::uint8_t want = without_response ? kPropWriteWithoutResponse : kPropWrite;
    for (auto& c : chars)
        if (c.service_uuid == kServiceUuid && (c.properties & want)) return &c;
    return nullptr;
}

asio::awaitable<Status> write_chunks(Peripheral& p, const Uuid& id, const std::vector<std::uint8_t>& data,
                                     bool without_response) {
    // Kept in the coroutine's frame, because c points into it across the waits below.
    const auto chars = p.characteristics();
    const Characteristic* c = write_characteristic(chars, without_response);
    if (!c) co_return Error(fmt::format("Write characteristic not found for peripheral: {}", debug_string(id)));
    std::size_t link = mtu();
    // A link reporting less than 23 is treated as 23. With a setting of 517 and a link of 185 the
    // chunk is 182, so 400 bytes go out as 182, 182 and 36.
    if (auto m = p.mtu(*c)) link = std::min<std::size_t>(link, std::max<std::size_t>(*m, kMinMtu));
    // An ATT write spends 3 bytes on its opcode and attribute handle. Both limits are at least 23,
    // so a chunk has at least 20 bytes and the loop below advances.
    const std::size_t chunk = link - 3;
    const WriteType type = without_response ? WriteType::WithoutResponse : WriteType::WithResponse;
    // Empty data writes nothing and succeeds.
    for (std::size_t off = 0; off < data.size();) {
        const std::size_t n = std::min(chunk, data.size() - off);
        std::vector<std::uint8_t> part(data.begin() + static_cast<std::ptrdiff_t>(off),
                                       data.begin() + static_cast<std::ptrdiff_t>(off + n));
        // The first failure ends the write; chunks before it have already been written, so a
        // caller that repeats the whole data sends them again.
        if (Status st = co_await p.write(*c, std::move(part), type); !st) co_return st;
        off += n;
    }
    co_return ok_status();
}

}  // namespace

void set_mtu(std::uint64_t value) {
    std::size_t v = static_cast<std::size_t>(value);
    // The range checks use the 64-bit value, not the cast one, which could be cut short where
    // size_t is narrower.
    if (value < kMinMtu) {
        log::warn(lt::ble_lib, "MTU value is too small, setting to minimum value of 23.");
        v = kMinMtu;
    } else if (value > kMaxMtu) {
        log::warn(lt::ble_lib, "MTU value is too large, setting to maximum value of 517.");
        v = kMaxMtu;
    }
    std::unique_lock lock(g_mtu_mutex);
    g_mtu = v;
}

std::size_t mtu() {
    std::shared_lock lock(g_mtu_mutex);
    return g_mtu;
}

asio::awaitable<Status> write_value(std::string device_id, std::vector<std::uint8_t> data, bool without_response) {
    // Parsed in a statement of its own, because the call below moves device_id away.
    auto id = parse_peripheral_id(device_id);
    co_return co_await write_value(std::move(id), std::move(device_id), std::move(data), without_response);
}

asio::awaitable<Status> write_value(Result<Uuid> id, std::string device_id, std::vector<std::uint8_t> data,
                                    bool without_response) {
    auto adapter = get_central_adapter();
    // Checked before the id, so with both missing the caller gets the adapter error.
    if (!adapter) {
        log::error(lt::ble_lib, "{}", kNoCentralAdapter);
        co_return Error(kNoCentralAdapter);
    }
    if (!id) {
        Error e(fmt::format("ble_write_value failed - invalid peripheral ID '{}': {}", device_id, id.error().message));
        log::error(lt::ble_lib, "{}", e.message);
        co_return e;
    }
    log::trace(lt::ble_lib, "Writing value to peripheral: {}, data: [{}]", debug_string(id.value()),
               fmt::join(data, ", "));
    auto p = co_await find_peripheral(*adapter, id.value());
    if (!p) {
        log::error(lt::ble_lib, "Write value process failed: {}", p.error().message);
        co_return p.error();
    }
    Status st = co_await write_chunks(*p.value(), id.value(), data, without_response);
    if (st) co_return st;
    log::error(lt::ble_lib, "Write value process failed: {}", st.error().message);
    // Looks the peripheral up afresh to tell a dead link from a failed write. Whatever this finds,
    // the caller gets the original write error.
    auto again = co_await find_peripheral(*adapter, id.value());
    if (!again) co_return st;
    auto connected = co_await again.value()->is_connected();
    // A state that cannot be read counts as disconnected, whereas a failed lookup above reports
    // nothing.
    if (!connected || !connected.value()) {
        log::info(lt::ble_lib, "Connection lost detected during write value, triggering Disconnected callback");
        cb::run_connection_state_callback(id.value(), cb::BleConnectionState::Disconnected);
    }
    co_return st;
}

// The id is parsed from the member, not from the moved-from parameter, which relies on device_id_
// being declared before peripheral_.
BleTransport::BleTransport(std::string device_id)
    : device_id_(std::move(device_id)), peripheral_(parse_peripheral_id(device_id_)) {}

BleTransport::~BleTransport() {
    log::debug(lt::ble_transport, "Auto-dropping BleTransport for device: {}", device_id_);
    detach_route();
    // The task slot aborts the frame task it still holds.
}

asio::awaitable<Status> BleTransport::send(std::vector<std::uint8_t> bytes) {
    // Either flag is enough: refuse_writes closes the way for new sends before shutdown has run. A
    // send already past this check carries on.
    if (shut_down_.load() || refusing_.load()) co_return Error(api::kDeviceClosed);
    if (Status st = usable(); !st) co_return st;
    // Sent without response, using the result parsed in the constructor; a failed parse surfaces
    // here as the error of write_value.
    co_return co_await write_value(peripheral_, device_id_, std::move(bytes), true);
}

asio::awaitable<void> BleTransport::shutdown() {
    // The first call does the work; a later one returns at once, without waiting for the frame
    // task to stop.
    if (shut_down_.exchange(true)) co_return;
    log::info(lt::ble_transport, "Shutting down BleTransport for device: {}", device_id_);
    co_await frame_task_.stop();
}

// Returns the id when the peripheral is this transport's to disconnect, and an empty string when
// it must stay connected or another device sees to it.
std::string BleTransport::detach_after_shutdown() {
    std::shared_ptr<IngressRoute> route;
    Uuid peripheral;
    {
        std::lock_guard lock(route_mutex_);
        // Copied, not moved out, so that usable can still report a takeover afterwards.
        route = route_;
        peripheral = route_peripheral_;
    }
    // No route was attached, so there is no other claim to ask about.
    if (!route) return device_id_;
    // Removed in the same step as the answer: no later open can take it over.
    switch (leave_peripheral(peripheral, route)) {
    case Leave::Disconnect:
        return device_id_;
    case Leave::ForOpen:
        break;
    case Leave::TakenOver: {
        const auto by = route->taken_over();
        // An open cancelled after its takeover closes its own device, which disconnects.
        if (by->outcome() == OpenAttempt::Outcome::Cancelled) return {};
        // Its handle is named once its caller has it.
        if (by->outcome() == OpenAttempt::Outcome::Delivered) {
            log::info(lt::ble_transport, "BLE peripheral {} stays connected for handle {}", device_id_, by->handle());
            return {};
        }
        // The open that took over has not reached its caller yet, so it is logged below without a
        // handle, like an open under way.
        break;
    }
    }
    log::info(lt::ble_transport, "BLE peripheral {} stays connected for an open under way", device_id_);
    return {};
}

// Without a route, or with one not taken over, the transport counts as usable; closing and the
// link state are not looked at here.
Status BleTransport::usable() const {
    std::lock_guard lock(route_mutex_);
    const auto by = route_ ? route_->taken_over() : nullptr;
    if (!by) return ok_status();
    return Error(takeover_text(route_peripheral_, *by));
}

void BleTransport::set_frame_task(qx_ble_core::runtime::TaskHandle<void> task) { frame_task_.set(std::move(task)); }

void BleTransport::attach_route(qx_ble_core::callbacks::Uuid peripheral, std::shared_ptr<IngressRoute> route) {
    // Declared before the lock, so the replaced route is released after the mutex: locals are
    // destroyed in reverse order.
    std::shared_ptr<IngressRoute> old;
    std::lock_guard lock(route_mutex_);
    route_peripheral_ = peripheral;
    old = std::exchange(route_, std::move(route));
}

void BleTransport::detach_route() {
    std::shared_ptr<IngressRoute> route;
    Uuid peripheral;
    {
        // Kept, closed, for its takeover mark; removing it again is harmless.
        std::lock_guard lock(route_mutex_);
        route = route_;
        peripheral = route_peripheral_;
    }
    // Called after the mutex is let go, so route_mutex_ is not held while the ingress code does
    // its own work.
    if (route) remove_route(peripheral, route);
}

}  // namespace corvane::ble
