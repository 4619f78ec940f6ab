// The process-wide BLE event slots: one callback per kind of event.
//
//   set_connection_state_callback([](const std::string& id, BleConnectionState s) { ... });
//   run_connection_state_callback(peripheral, BleConnectionState::Connected);
//
// A slot holds at most one callback; setting replaces it. A runner copies
// the callback under the slot's short lock and calls it after unlocking, so
// a callback may call its own slot's setter or clearer, and setters never
// wait for a running callback. Runners never fail.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "callbacks/uuid.hpp"

namespace qx_ble_core::callbacks {

struct ScanResult {
    std::string id;    // peripheral id text
    std::string name;  // "N/A" when none is advertised
    std::int16_t rssi = 0;
    bool operator==(const ScanResult&) const = default;
};

enum class BleAdapterState { Unknown = 0, PoweredOn = 1, PoweredOff = 2 };
enum class BleConnectionState { Connecting = 0, Connected = 1, Disconnecting = 2, Disconnected = 3 };

std::string_view to_string(BleAdapterState s);
std::string_view to_string(BleConnectionState s);

using ScanResultCallback = std::function<void(ScanResult)>;
using AdapterStateCallback = std::function<void(BleAdapterState)>;
using BatteryLevelCallback = std::function<void(const std::string& id, std::uint8_t level)>;
using ReceivedDataCallback = std::function<void(const std::string& id, std::vector<std::uint8_t> data)>;
using ConnectionStateCallback = std::function<void(const std::string& id, BleConnectionState state)>;
using DeviceDiscoveredCallback = std::function<void(ScanResult)>;

void set_scan_result_callback(ScanResultCallback cb);
void set_adapter_state_callback(AdapterStateCallback cb);
void set_battery_level_callback(BatteryLevelCallback cb);
void set_received_data_callback(ReceivedDataCallback cb);
void set_connection_state_callback(ConnectionStateCallback cb);
void set_device_discovered_callback(DeviceDiscoveredCallback cb);
void clear_scan_result_callback();
void clear_device_discovered_callback();

void run_scan_result_callback(ScanResult result);
void run_adapter_state_callback(BleAdapterState state);
void run_battery_level_callback(const Uuid& peripheral, std::uint8_t level);
void run_received_data_callback(const Uuid& peripheral, std::vector<std::uint8_t> data);
void run_connection_state_callback(const Uuid& peripheral, BleConnectionState state);
void run_device_discovered_callback(ScanResult result);

}  // namespace qx_ble_core::callbacks
