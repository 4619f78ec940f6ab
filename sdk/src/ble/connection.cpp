#include "ble/connection.hpp"

#include <deque>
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
#include "runtime/async_mutex.hpp"
#include "runtime/spawn.hpp"
#include "utils/logging.hpp"

namespace corvane::ble {

namespace cb = qx_ble_core::callbacks;
namespace rt = qx_ble_core::runtime;
namespace lt = log::target;
using cb::BleConnectionState;

namespace {

// The handler of each peripheral, one for all its links so that their
// notifications reach the callbacks in order and one at a time, and the
// streams it has to hand on: the one it is on, then those of later links,
// each taken at the end of its connect (a new link's notifications queue at
// once, also while a callback still holds the handler on an earlier link's).
struct LinkStream {
    std::shared_ptr<Peripheral> peripheral;
    NotificationStream stream;
};
struct HandlerEntry {
    std::deque<std::shared_ptr<LinkStream>> streams;
};
std::mutex g_handlers_mutex;
std::map<Uuid, HandlerEntry>& handlers() {
    static auto* m = new std::map<Uuid, HandlerEntry>();
    return *m;
}
// Held while a connect looks for the link's stream and takes it: two
// connects of one link take one stream.
rt::AsyncMutex& attach_lock() {
    static auto* m = new rt::AsyncMutex();
    return *m;
}

std::string hex_list(const Bytes& b) {
    std::string s = "[";
    for (std::size_t i = 0; i < b.size(); ++i) s += fmt::format("{}{:02X}", i ? ", " : "", b[i]);
    return s + "]";
}

asio::awaitable<void> process_notifications_stream(LinkStream& link, Status& outcome) {
    Peripheral& peripheral = *link.peripheral;
    const Uuid id = peripheral.id();
    auto props = co_await peripheral.properties();
    if (!props) {
        outcome = props.error();
        co_return;
    }
    const std::string name = props.value() && props.value()->local_name ? *props.value()->local_name : "N/A";
    log::info(lt::ble_lib, "process_notifications_stream started for device: {}", name);
    for (;;) {
        auto n = co_await link.stream.recv();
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

// Hands on the peripheral's streams one after the other until none is left.
asio::awaitable<void> notification_stream_handler(Uuid id) {
    for (;;) {
        std::shared_ptr<LinkStream> link;
        {
            // Only this handler takes the entry's streams away.
            std::lock_guard lock(g_handlers_mutex);
            link = handlers().at(id).streams.front();
        }
        log::debug(lt::ble_lib, "Notification stream handler spawned, starting process_notifications_stream...");
        Status outcome = ok_status();
        co_await process_notifications_stream(*link, outcome);
        if (!outcome) log::error(lt::ble_lib, "Failed to process notifications data: {}", outcome.error().message);
        log::debug(lt::ble_lib, "Notification stream handler exited");
        bool last = false;
        {
            std::lock_guard lock(g_handlers_mutex);
            auto it = handlers().find(id);
            it->second.streams.pop_front();
            if (it->second.streams.empty()) {
                handlers().erase(it);
                last = true;
            }
        }
        // What a failed stream still held is discarded here, outside the lock.
        link.reset();
        if (last) break;
    }
}

// Whether the handler has a stream of the peripheral's current link: the
// last one it has, if that one still gets notifications.
bool has_live_stream_locked(const Uuid& id) {
    auto it = handlers().find(id);
    return it != handlers().end() && !it->second.streams.back()->stream.is_closed();
}

// Has the peripheral's handler hand on the link's notifications: takes the
// link's stream unless the handler has it already (a connect on a link that
// was up), and starts the handler when none runs.
asio::awaitable<void> attach_notifications(std::shared_ptr<Peripheral> peripheral) {
    const Uuid id = peripheral->id();
    auto guard = co_await attach_lock().lock();
    bool taken = false;
    {
        std::lock_guard lock(g_handlers_mutex);
        taken = has_live_stream_locked(id);
    }
    if (taken) co_return;
    auto stream = co_await peripheral->notifications();
    if (!stream) {
        log::error(lt::ble_lib, "Failed to process notifications data: {}", stream.error().message);
        co_return;
    }
    auto link = std::make_shared<LinkStream>(LinkStream{std::move(peripheral), std::move(stream).value()});
    bool start = false;
    {
        std::lock_guard lock(g_handlers_mutex);
        auto [it, inserted] = handlers().try_emplace(id);
        it->second.streams.push_back(std::move(link));
        start = inserted;
    }
    if (start) {
        log::debug(lt::ble_lib, "Spawning notification stream handler...");
        ble_runtime().spawn(notification_stream_handler(id));
    }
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

    // Done once the link's stream is taken: a notification right after the
    // connect is not lost.
    co_await attach_notifications(p);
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
