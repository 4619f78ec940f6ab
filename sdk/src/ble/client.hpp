// The BLE central client the BLE logic is written against: a manager that
// lists adapters, an adapter that scans and reports central events, and
// peripherals with their GATT characteristics. BlueZ over D-Bus implements
// it (sdk/src/bluez, reached only through create_bluez_manager); tests use
// an in-process fake.
//
// Identifiers are UUIDs; on BlueZ each maps one to one onto a device
// address (00000000-0000-0000-0000-aabbccddeeff is AA:BB:CC:DD:EE:FF).
// Every operation is an awaitable that completes with a value or with an
// Error carrying the client's message; all of them may be called from any
// thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <asio/awaitable.hpp>

#include "callbacks/callbacks.hpp"
#include "callbacks/uuid.hpp"
#include "runtime/bounded_queue.hpp"
#include "utils/result.hpp"

namespace corvane::ble {

using qx_ble_core::callbacks::BleAdapterState;
using qx_ble_core::callbacks::Uuid;
using Bytes = std::vector<std::uint8_t>;

// Characteristic property bits (Bluetooth Core).
inline constexpr std::uint8_t kPropRead = 0x02;
inline constexpr std::uint8_t kPropWriteWithoutResponse = 0x04;
inline constexpr std::uint8_t kPropWrite = 0x08;
inline constexpr std::uint8_t kPropNotify = 0x10;
inline constexpr std::uint8_t kPropIndicate = 0x20;

// Battery Level; platform_battery_level's changes arrive as its notifications.
inline const Uuid kBatteryLevelUuid = Uuid::from_u16(0x2A19);

struct Characteristic {
    Uuid uuid;
    Uuid service_uuid;
    std::uint8_t properties = 0;
    std::string handle;  // the client's own reference (a D-Bus object path)
    // Ordered set: by characteristic UUID, then service UUID.
    bool operator<(const Characteristic& o) const {
        if (uuid != o.uuid) return uuid < o.uuid;
        if (service_uuid != o.service_uuid) return service_uuid < o.service_uuid;
        return handle < o.handle;
    }
};
std::string debug_string(const Characteristic& c);

struct PeripheralProperties {
    std::optional<std::string> local_name;
    std::optional<std::int16_t> rssi;
    std::vector<Uuid> services;
};

struct CentralEvent {
    enum class Kind {
        Discovered,
        Updated,
        Connected,
        Disconnected,
        ServicesChanged,
        ManufacturerData,
        ServiceData,
        Services,
        Rssi,
        StateUpdate,
    };
    Kind kind = Kind::Updated;
    Uuid id;  // all kinds but StateUpdate
    BleAdapterState state = BleAdapterState::Unknown;  // StateUpdate
    std::vector<Uuid> services;                        // Services
};

struct Notification {
    Uuid characteristic;
    Bytes value;
    // The client's accounting of what its queue holds; released with the
    // notification (may be empty).
    std::shared_ptr<void> hold;
    // When the client took it off the bus, before any queue of ours (the
    // receive stamp of the frames it completes); the default is unknown.
    std::chrono::steady_clock::time_point received{};
};

enum class WriteType { WithResponse, WithoutResponse };

using EventStream = qx_ble_core::runtime::QueueReceiver<CentralEvent>;
using NotificationStream = qx_ble_core::runtime::QueueReceiver<Notification>;

class Peripheral {
public:
    virtual ~Peripheral() = default;
    virtual Uuid id() const = 0;
    virtual asio::awaitable<Result<std::optional<PeripheralProperties>>> properties() = 0;
    virtual asio::awaitable<Status> connect() = 0;
    virtual asio::awaitable<Status> disconnect() = 0;
    virtual asio::awaitable<Result<bool>> is_connected() = 0;
    virtual asio::awaitable<Status> discover_services() = 0;
    // The ordered characteristic set known after discovery.
    virtual std::vector<Characteristic> characteristics() = 0;
    virtual asio::awaitable<Status> subscribe(const Characteristic& c) = 0;
    virtual asio::awaitable<Result<Bytes>> read(const Characteristic& c) = 0;
    virtual asio::awaitable<Status> write(const Characteristic& c, Bytes data, WriteType type) = 0;
    // Notifications of the subscribed characteristics from now on; ends
    // when the link goes down.
    virtual asio::awaitable<Result<NotificationStream>> notifications() = 0;
    // The characteristic's ATT MTU while connected, when the client knows it.
    virtual std::optional<std::uint16_t> mtu(const Characteristic& c) = 0;
    // A battery level the platform reports itself when the peripheral
    // exports no Battery Level characteristic; its changes then arrive in
    // the notification stream as 0x2A19 notifications.
    virtual std::optional<std::uint8_t> platform_battery_level() = 0;
};

class Adapter {
public:
    virtual ~Adapter() = default;
    virtual std::string debug_name() const = 0;
    virtual asio::awaitable<Result<std::string>> description() = 0;
    virtual asio::awaitable<Result<EventStream>> events() = 0;
    virtual asio::awaitable<Status> start_scan(std::vector<Uuid> services) = 0;
    virtual asio::awaitable<Status> stop_scan() = 0;
    virtual asio::awaitable<Result<std::shared_ptr<Peripheral>>> peripheral(const Uuid& id) = 0;
};

class Manager {
public:
    virtual ~Manager() = default;
    virtual std::string debug_name() const = 0;
    virtual asio::awaitable<Result<std::vector<std::shared_ptr<Adapter>>>> adapters() = 0;
};

// The manager the BLE logic creates at its first initialisation: BlueZ,
// unless a test installed a factory of its own first.
using ManagerFactory = std::shared_ptr<Manager> (*)();
void set_manager_factory(ManagerFactory f);
std::shared_ptr<Manager> create_manager();

// BlueZ's manager, defined by the backend: the one way into it.
std::shared_ptr<Manager> create_bluez_manager();

}  // namespace corvane::ble
