#include "ble/connection.hpp"

#include <chrono>
#include <map>
#include <mutex>
#include <optional>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "ble/central.hpp"
#include "ble/device_info.hpp"
#include "ble/ids.hpp"
#include "ble/ingress.hpp"
#include "ble/reconnect.hpp"
#include "callbacks/callbacks.hpp"
#include "model/utf8.hpp"
#include "runtime/oneshot.hpp"
#include "runtime/spawn.hpp"
#include "runtime/timeout.hpp"
#include "utils/logging.hpp"

namespace corvane::ble {

namespace cb = qx_ble_core::callbacks;
namespace rt = qx_ble_core::runtime;
namespace lt = log::target;
using cb::BleConnectionState;

namespace {

constexpr auto kAttachTimeout = std::chrono::seconds(2);

// The handler of each peripheral. A connect while one runs asks it to take
// a fresh stream when its current one ends, instead of starting a second.
struct HandlerEntry {
    bool restart = false;
};
std::mutex g_handlers_mutex;
std::map<Uuid, HandlerEntry>& handlers() {
    static auto* m = new std::map<Uuid, HandlerEntry>();
    return *m;
}

std::string hex_list(const Bytes& b) {
    std::string s = "[";
    for (std::size_t i = 0; i < b.size(); ++i) s += fmt::format("{}{:02X}", i ? ", " : "", b[i]);
    return s + "]";
}

asio::awaitable<void> process_notifications_stream(std::shared_ptr<Peripheral> peripheral, Status& outcome,
                                                   rt::OneshotSender<bool>& attached) {
    auto stream = co_await peripheral->notifications();
    attached.send(stream.ok());
    if (!stream) {
        outcome = stream.error();
        co_return;
    }
    const Uuid id = peripheral->id();
    auto props = co_await peripheral->properties();
    if (!props) {
        outcome = props.error();
        co_return;
    }
    const std::string name = props.value() && props.value()->local_name ? *props.value()->local_name : "N/A";
    log::info(lt::ble_lib, "process_notifications_stream started for device: {}", name);
    auto notifications = std::move(stream).value();
    for (;;) {
        auto n = co_await notifications.recv();
        if (!n) break;
        log::debug(lt::ble_lib, "Notification received - UUID: {}, {} bytes", n->characteristic.to_string(),
                   n->value.size());
        log::trace(lt::ble_lib, "   Full data: [{}]", fmt::join(n->value, ", "));
        if (n->characteristic == kBatteryLevelUuid) {
            // An empty value carries no level: nothing to report.
            if (n->value.empty()) continue;
            log::debug(lt::ble_lib, "Battery level: {}%", n->value[0]);
            cb::run_battery_level_callback(id, n->value[0]);
        } else if (n->characteristic == kRxCharUuid) {
            log::debug(lt::ble_lib, "RX data: {} bytes from {}", n->value.size(), name);
            log::debug(lt::ble_lib, "   Data: {}", hex_list(n->value));
            // The device opened on this peripheral, and the received-data callback.
            route_notification(id, n->value, n->received);
            cb::run_received_data_callback(id, std::move(n->value));
        } else {
            log::debug(lt::ble_lib, "Unknown UUID: {}, ignoring {} bytes", n->characteristic.to_string(),
                       n->value.size());
        }
    }
    log::warn(lt::ble_lib, "Notification stream ended for device: {}", name);
}

asio::awaitable<void> notification_stream_handler(std::shared_ptr<Peripheral> peripheral,
                                                  rt::OneshotSender<bool> attached) {
    const Uuid id = peripheral->id();
    for (;;) {
        log::debug(lt::ble_lib, "Notification stream handler spawned, starting process_notifications_stream...");
        Status outcome = ok_status();
        co_await process_notifications_stream(peripheral, outcome, attached);
        if (!outcome) log::error(lt::ble_lib, "Failed to process notifications data: {}", outcome.error().message);
        log::debug(lt::ble_lib, "Notification stream handler exited");
        std::lock_guard lock(g_handlers_mutex);
        auto it = handlers().find(id);
        if (it != handlers().end() && it->second.restart) {
            it->second.restart = false;
            continue;
        }
        handlers().erase(id);
        break;
    }
}

// Ensures one handler: starts it, or has the running one take a new stream.
// A new handler's receiver reports once its stream is attached.
std::optional<rt::OneshotReceiver<bool>> ensure_notification_handler(std::shared_ptr<Peripheral> peripheral) {
    std::lock_guard lock(g_handlers_mutex);
    auto [it, inserted] = handlers().try_emplace(peripheral->id());
    if (!inserted) {
        it->second.restart = true;
        return std::nullopt;
    }
    log::debug(lt::ble_lib, "Spawning notification stream handler...");
    auto [tx, rx] = rt::oneshot<bool>();
    ble_runtime().spawn(notification_stream_handler(std::move(peripheral), std::move(tx)));
    return std::move(rx);
}

// The link is gone if the peripheral says so or cannot say.
asio::awaitable<bool> link_lost(Peripheral& p) {
    auto c = co_await p.is_connected();
    co_return !c || !c.value();
}

}  // namespace

bool has_notification_handler(const Uuid& id) {
    std::lock_guard lock(g_handlers_mutex);
    return handlers().count(id) > 0;
}

asio::awaitable<Result<std::shared_ptr<Peripheral>>> find_peripheral(Adapter& adapter, const Uuid& id) {
    co_return co_await adapter.peripheral(id);
}

asio::awaitable<Result<std::string>> read_characteristic(Peripheral& p, const Uuid& characteristic) {
    std::optional<Characteristic> found;
    for (auto& c : p.characteristics()) {
        if (c.uuid == characteristic) {
            found = c;
            break;
        }
    }
    if (!found) co_return std::string();
    auto value = co_await p.read(*found);
    if (value) co_return model::utf8_lossy(value.value());
    if (!co_await link_lost(p)) co_return std::string();
    log::info(lt::ble_lib, "Connection lost detected during read characteristic, triggering Disconnected callback");
    co_return value.error();
}

// Reads the five Device Information strings and reports them; fails when the link went.
asio::awaitable<Status> report_device_info(Peripheral& p, Uuid id) {
    static const Uuid kInfo[5] = {Uuid::from_u16(0x2A29), Uuid::from_u16(0x2A24), Uuid::from_u16(0x2A25),
                                  Uuid::from_u16(0x2A27), Uuid::from_u16(0x2A26)};
    std::string texts[5];
    std::optional<Error> failed;
    for (int i = 0; i < 5 && !failed; ++i) {
        auto t = co_await read_characteristic(p, kInfo[i]);
        if (t)
            texts[i] = std::move(t).value();
        else
            failed = t.error();
    }
    if (failed) {
        log::warn(lt::ble_lib, "Failed to read device info: {}", failed->message);
        co_return Error(fmt::format("Connection lost during read device info: {}", failed->message));
    }
    BLEDeviceInfo info{texts[0], texts[1], texts[2], texts[3], texts[4]};
    log::debug(lt::ble_lib, "Device info: {}", debug_string(info));
    notify_device_info(id, std::move(info));
    co_return ok_status();
}

asio::awaitable<Status> perform_connect(std::shared_ptr<Adapter> adapter, Uuid id) {
    auto found = co_await find_peripheral(*adapter, id);
    if (!found) co_return found.error();
    std::shared_ptr<Peripheral> p = std::move(found).value();
    if (Status st = co_await p->connect(); !st) co_return st;
    log::debug(lt::ble_lib, "Discovering services...");
    if (Status st = co_await p->discover_services(); !st) co_return st;
    const auto chars = p->characteristics();
    for (auto& c : chars) log::debug(lt::ble_lib, "Characteristic: {}", c.uuid.to_string());
    const Characteristic* rx = nullptr;
    const Characteristic* tx = nullptr;
    const Characteristic* battery = nullptr;
    for (auto& c : chars)
        if (!rx && c.service_uuid == kServiceUuid && (c.properties & kPropNotify)) rx = &c;
    if (!rx) co_return Error("Notify characteristic not found");
    for (auto& c : chars)
        if (!tx && c.service_uuid == kServiceUuid && (c.properties & (kPropWrite | kPropWriteWithoutResponse))) tx = &c;
    if (!tx) co_return Error("Write characteristic not found");
    log::debug(lt::ble_lib, "RX Characteristic: {}", debug_string(*rx));
    log::debug(lt::ble_lib, "TX Characteristic: {}", debug_string(*tx));
    if (Status st = co_await p->subscribe(*rx); !st) co_return st;
    log::debug(lt::ble_lib, "Subscribed to RX characteristic.");

    for (auto& c : chars)
        if (!battery && c.uuid == kBatteryLevelUuid) battery = &c;
    if (battery) {
        if (Status st = co_await p->subscribe(*battery); !st)
            log::warn(lt::ble_lib, "Failed to subscribe to battery characteristic: {}", st.error().message);
        auto level = co_await p->read(*battery);
        if (level) {
            if (!level.value().empty()) log::debug(lt::ble_lib, "Read battery level: {}", level.value()[0]);
        } else {
            log::error(lt::ble_lib, "Failed to read battery level: {}", level.error().message);
            if (co_await link_lost(*p)) {
                log::info(lt::ble_lib,
                          "Connection lost detected during read battery level, triggering Disconnected callback");
                // The caller reports Disconnected for the failed procedure.
                co_return Error(fmt::format("Connection lost during read battery level: {}", level.error().message));
            }
        }
    } else {
        log::debug(lt::ble_lib, "Battery characteristic not found");
        if (auto level = p->platform_battery_level()) log::debug(lt::ble_lib, "Read battery level: {}", *level);
    }

    if (has_device_info_callback()) {
        if (Status st = co_await report_device_info(*p, id); !st) co_return st;
    }

    if (auto attached = ensure_notification_handler(p)) {
        // Done once the handler listens: a notification right after the
        // connect is not lost.
        co_await rt::with_timeout(attached->recv(), kAttachTimeout);
    }
    log::debug(lt::ble_lib, "perform_connect completed successfully");
    co_return ok_status();
}

asio::awaitable<void> connect_ble(std::string device_id) {
    auto adapter = get_central_adapter();
    if (!adapter) {
        log::error(lt::ble_lib, "{}", kNoCentralAdapter);
        co_return;
    }
    auto id = parse_peripheral_id(device_id);
    if (!id) {
        log::error(lt::ble_lib, "connect_ble failed - invalid peripheral ID '{}': {}", device_id, id.error().message);
        co_return;
    }
    log::debug(lt::ble_lib, "connect_ble, peripheral_id: {}", debug_string(id.value()));
    cb::run_connection_state_callback(id.value(), BleConnectionState::Connecting);
    Status st = co_await perform_connect(adapter, id.value());
    if (st) {
        log::info(lt::ble_lib, "Successfully connected to peripheral: {}", device_id);
        cb::run_connection_state_callback(id.value(), BleConnectionState::Connected);
        stop_auto_reconnect(device_id);
    } else {
        log::error(lt::ble_lib, "Failed to connect to peripheral: {}", st.error().message);
        cb::run_connection_state_callback(id.value(), BleConnectionState::Disconnected);
        start_auto_reconnect(device_id);
    }
}

asio::awaitable<void> disconnect_ble(std::string device_id) {
    stop_auto_reconnect(device_id);
    auto adapter = get_central_adapter();
    if (!adapter) {
        log::error(lt::ble_lib, "{}", kNoCentralAdapter);
        co_return;
    }
    auto id = parse_peripheral_id(device_id);
    if (!id) {
        log::error(lt::ble_lib, "disconnect_ble failed - invalid peripheral ID '{}': {}", device_id,
                   id.error().message);
        co_return;
    }
    log::debug(lt::ble_lib, "disconnect_ble, peripheral_id: {}", debug_string(id.value()));
    cb::run_connection_state_callback(id.value(), BleConnectionState::Disconnecting);
    auto p = co_await find_peripheral(*adapter, id.value());
    Status st = ok_status();
    if (p)
        st = co_await p.value()->disconnect();
    else
        st = p.error();
    if (!st) log::error(lt::ble_lib, "Failed to disconnect from peripheral: {}", st.error().message);
}

}  // namespace corvane::ble
